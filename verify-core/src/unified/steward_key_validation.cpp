// The steward-key validation the attestation runs when its context names no other.
#include "kavro/core/unified/attestation_run.hpp"

namespace kavro::core {

asio::awaitable<ValidationResult> library_steward_key_validation(const ConsensusValidator& validator) {
  (void)validator;
  // Until the DNS and HTTPS steward-key sources are wired in, no source is reachable.
  ValidationResult r;
  r.status = ValidationStatus::NoSourcesReachable;
  r.dns_us_error = "steward-key sources unavailable";
  r.dns_eu_error = "steward-key sources unavailable";
  r.https_error = "steward-key sources unavailable";
  co_return r;
}

}  // namespace kavro::core
