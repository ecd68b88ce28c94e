/*
 * Builds a ConsensusValidator from the verification config, passing along its DNS hosts, HTTPS
 * endpoints, certificate fingerprint, time-out and consensus mode.
 */
#include "kavro/core/consensus_validator.hpp"

namespace kavro::core {

ConsensusValidator ConsensusValidator::from_config(const VerificationConfig& config) {
  return ConsensusValidator{config.dns_us_host,
                            config.dns_eu_host,
                            config.https_endpoint,
                            config.additional_https_endpoints,
                            config.certificate_fingerprint,
                            config.timeout,
                            config.consensus_mode};
}

}  // namespace kavro::core
