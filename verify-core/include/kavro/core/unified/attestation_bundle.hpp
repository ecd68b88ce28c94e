// The attestation bundle: one pass/fail verdict per dimension that a full attestation result
// covers, for a key and an attester the caller names, with the scored dimensions it came from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/core/json/json.hpp"
#include "kavro/core/unified/attestation_records.hpp"

namespace kavro::core {

// One scored dimension. The score is exactly 1.0 when the dimension holds and 0.0 when not.
struct ConsumedAttestation {
  std::string dimension;
  std::string attester;
  std::optional<std::string> source_ref;
  double score = 0.0;

  bool operator==(const ConsumedAttestation&) const = default;
};

struct BundleCheck {
  bool passed = false;
  std::string attester;
  std::optional<std::string> source_ref;

  bool operator==(const BundleCheck&) const = default;
};

struct FederationProvenance {
  std::optional<std::string> policy;
  std::vector<ConsumedAttestation> attestations_consumed;  // in the order they were built
  std::optional<std::uint64_t> cache_age_seconds;
  std::optional<std::string> persist_row_hash;

  bool operator==(const FederationProvenance&) const = default;
};

struct BundleProvenance {
  std::optional<std::uint8_t> slsa_level;
  std::map<std::string, std::string> build_manifest;

  bool operator==(const BundleProvenance&) const = default;
};

struct HardwareCustody {
  std::string platform;  // empty when no custody dimension was built
  bool verified = false;

  bool operator==(const HardwareCustody&) const = default;
};

struct TransparencyLogChecks {
  std::optional<BundleCheck> inclusion;
  std::optional<BundleCheck> consistency;

  bool operator==(const TransparencyLogChecks&) const = default;
};

struct AttestationBundle {
  std::string key_id;
  std::optional<BundleCheck> self_verification;
  std::optional<BundleCheck> hardware_attestation;
  std::optional<BundleCheck> registry_consensus;
  std::optional<BundleCheck> agent_integrity;
  BundleProvenance provenance;
  HardwareCustody hardware_custody;
  TransparencyLogChecks transparency_log;
  std::map<std::string, BundleCheck> cert_validity;
  bool rollback_detected = false;
  FederationProvenance federation_provenance;

  bool operator==(const AttestationBundle&) const = default;
};

// The written forms leave out every absent or empty member (never null). A consumed entry
// writes its score right after the dimension.
constexpr auto json_fields(json::tag<ConsumedAttestation>) {
  using R = ConsumedAttestation;
  return json::record("ConsumedAttestation", json::field<&R::dimension>("dimension"),
                      json::field<&R::score>("score"), json::field<&R::attester>("attester"),
                      json::field<&R::source_ref>("source_ref", json::defaulted | json::omit_empty));
}
constexpr auto json_fields(json::tag<BundleCheck>) {
  using R = BundleCheck;
  return json::record("BundleCheck", json::field<&R::passed>("passed"), json::field<&R::attester>("attester"),
                      json::field<&R::source_ref>("source_ref", json::defaulted | json::omit_empty));
}
constexpr auto json_fields(json::tag<FederationProvenance>) {
  using R = FederationProvenance;
  return json::record("FederationProvenance",
                      json::field<&R::policy>("policy", json::defaulted | json::omit_empty),
                      json::field<&R::attestations_consumed>("attestations_consumed"),
                      json::field<&R::cache_age_seconds>("cache_age_seconds", json::defaulted | json::omit_empty),
                      json::field<&R::persist_row_hash>("persist_row_hash", json::defaulted | json::omit_empty));
}
constexpr auto json_fields(json::tag<BundleProvenance>) {
  using R = BundleProvenance;
  return json::record("BundleProvenance",
                      json::field<&R::slsa_level>("slsa_level", json::defaulted | json::omit_empty),
                      json::field<&R::build_manifest>("build_manifest", json::defaulted | json::omit_empty));
}
constexpr auto json_fields(json::tag<HardwareCustody>) {
  using R = HardwareCustody;
  return json::record("HardwareCustody", json::field<&R::platform>("platform", json::defaulted | json::omit_empty),
                      json::field<&R::verified>("verified"));
}
constexpr auto json_fields(json::tag<TransparencyLogChecks>) {
  using R = TransparencyLogChecks;
  return json::record("TransparencyLogChecks",
                      json::field<&R::inclusion>("inclusion", json::defaulted | json::omit_empty),
                      json::field<&R::consistency>("consistency", json::defaulted | json::omit_empty));
}
constexpr auto json_fields(json::tag<AttestationBundle>) {
  using R = AttestationBundle;
  constexpr auto opt = json::defaulted | json::omit_empty;
  return json::record("AttestationBundle", json::field<&R::key_id>("key_id"),
                      json::field<&R::self_verification>("self_verification", opt),
                      json::field<&R::hardware_attestation>("hardware_attestation", opt),
                      json::field<&R::registry_consensus>("registry_consensus", opt),
                      json::field<&R::agent_integrity>("agent_integrity", opt),
                      json::field<&R::provenance>("provenance"), json::field<&R::hardware_custody>("hardware_custody"),
                      json::field<&R::transparency_log>("transparency_log"),
                      json::field<&R::cert_validity>("cert_validity", opt),
                      json::field<&R::rollback_detected>("rollback_detected"),
                      json::field<&R::federation_provenance>("federation_provenance"));
}

// The scored dimensions of a result, in this order, each only when its source is present:
// "attestation:self_verify", "attestation:hardware", "hardware_custody:<lowered hardware type>",
// "attestation:registry_consensus" (always), "attestation:agent_integrity",
// "transparency_log:inclusion".
std::vector<ConsumedAttestation> score_attestation(const FullAttestationResult& result, std::string_view attester);

// A check passes when its score is 1.0 to within the double-precision machine epsilon.
BundleCheck bundle_check(const ConsumedAttestation& entry);

AttestationBundle build_attestation_bundle(const FullAttestationResult& result, std::string_view key_id,
                                           std::string_view attester);

// Compact JSON; absent and empty members are left out.
std::string serialize_attestation_bundle(const AttestationBundle& bundle);

}  // namespace kavro::core
