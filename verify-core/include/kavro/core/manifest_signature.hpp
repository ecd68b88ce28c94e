// The hybrid signature block that function manifests and build manifests carry: a classical
// and a post-quantum signature, each with its algorithm name, and the signing key's identifier.
// The record checks no content; each reader decides what the texts mean.
#pragma once

#include <string>

#include "kavro/core/json/record.hpp"

namespace kavro::core {

struct ManifestSignature {
  std::string classical;
  std::string classical_algorithm;
  std::string pqc;
  std::string pqc_algorithm;
  std::string key_id;

  friend bool operator==(const ManifestSignature&, const ManifestSignature&) = default;
};

// All five members are required; read from an object or from an array of the five in order.
constexpr auto json_fields(json::tag<ManifestSignature>) {
  return json::record("ManifestSignature", json::field<&ManifestSignature::classical>("classical"),
                      json::field<&ManifestSignature::classical_algorithm>("classical_algorithm"),
                      json::field<&ManifestSignature::pqc>("pqc"),
                      json::field<&ManifestSignature::pqc_algorithm>("pqc_algorithm"),
                      json::field<&ManifestSignature::key_id>("key_id"));
}

}  // namespace kavro::core
