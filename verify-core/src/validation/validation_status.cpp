/*
 * Maps each ValidationStatus to its enumerator name; a value outside the listed enumerators falls
 * past the switch and reads as "ValidationError".
 */
#include "kavro/core/validation/validation_status.hpp"

namespace kavro::core {

std::string_view to_string(ValidationStatus status) noexcept {
  switch (status) {
    case ValidationStatus::AllSourcesAgree: return "AllSourcesAgree";
    case ValidationStatus::PartialAgreement: return "PartialAgreement";
    case ValidationStatus::SourcesDisagree: return "SourcesDisagree";
    case ValidationStatus::NoSourcesReachable: return "NoSourcesReachable";
    case ValidationStatus::ValidationError: return "ValidationError";
  }
  return "ValidationError";
}

}  // namespace kavro::core
