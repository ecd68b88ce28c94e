// Where the registry's steward key is published, and how its sources are weighed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kavro/core/config.hpp"

namespace kavro::core {

struct ConsensusValidator {
  std::string dns_us_host;
  std::string dns_eu_host;
  std::string https_endpoint;
  std::vector<std::string> additional_https_endpoints;
  std::optional<std::string> certificate_pin;
  std::chrono::milliseconds timeout{10000};
  ConsensusMode consensus_mode = ConsensusMode::HttpsAuthoritative;

  static ConsensusValidator from_config(const VerificationConfig& config);
};

}  // namespace kavro::core
