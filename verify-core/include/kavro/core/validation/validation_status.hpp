// The outcome of comparing the steward-key sources. The numeric values are part of the
// transparency log's leaf layout, so they never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavro::core {

enum class ValidationStatus : std::uint8_t {
  AllSourcesAgree = 0,
  PartialAgreement = 1,
  SourcesDisagree = 2,
  NoSourcesReachable = 3,
  ValidationError = 4,
};

// The variant name, as records and log lines write it.
std::string_view to_string(ValidationStatus status) noexcept;

}  // namespace kavro::core
