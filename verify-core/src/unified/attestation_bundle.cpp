/*
 * Turns a full attestation result into a flat list of scored dimensions, 1.0 when a check holds
 * and 0.0 when it does not, and then into a bundle with one check field per known dimension.
 * score_attestation decides which dimensions appear. build_attestation_bundle routes each one by
 * its exact name to a field and keeps the whole list as federation provenance. The dimension
 * strings are matched as text between these two functions, so renaming one in either place
 * silently leaves its bundle field at its default.
 */
#include "kavro/core/unified/attestation_bundle.hpp"

#include <cmath>
#include <limits>

namespace kavro::core {
namespace {

constexpr std::string_view kCustodyPrefix = "hardware_custody:";

ConsumedAttestation entry(std::string dimension, std::string_view attester, bool holds) {
  // source_ref is never set here, so every bundle check built from these entries carries no source
  // reference.
  return ConsumedAttestation{std::move(dimension), std::string(attester), std::nullopt, holds ? 1.0 : 0.0};
}

// Only A to Z are lowered: the hardware type is a variant name, and any other byte is kept as
// it is so that the dimension text never depends on a locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<ConsumedAttestation> score_attestation(const FullAttestationResult& result, std::string_view attester) {
  std::vector<ConsumedAttestation> out;
  if (result.self_verification) {
    out.push_back(entry("attestation:self_verify", attester, result.self_verification->valid));
  }
  if (const auto& key = result.key_attestation) {
    // An absent device attestation does not count against the hardware dimension; only a present,
    // unverified one does.
    const bool device_ok = !result.device_attestation || result.device_attestation->verified;
    out.push_back(entry("attestation:hardware", attester, key->has_valid_signature && device_ok));
    if (!key->hardware_type.empty()) {
      const std::string lowered = ascii_lower(key->hardware_type);
      // Any occurrence of "software" marks custody as not hardware. For example, "TPM_Discrete"
      // gives "hardware_custody:tpm_discrete" holding, while "Software" gives
      // "hardware_custody:software" not holding.
      const bool hardware = lowered.find("software") == std::string::npos;
      out.push_back(entry(std::string(kCustodyPrefix) + lowered, attester, hardware));
    }
  }
  // This dimension is always emitted, and it holds only with two or more valid sources.
  out.push_back(entry("attestation:registry_consensus", attester, result.sources.valid_sources() >= 2));
  if (result.module_integrity) {
    out.push_back(entry("attestation:agent_integrity", attester, result.module_integrity->valid));
  }
  if (result.audit_trail) {
    out.push_back(entry("transparency_log:inclusion", attester, result.audit_trail->valid));
  }
  return out;
}

BundleCheck bundle_check(const ConsumedAttestation& e) {
  // Entries from score_attestation score exactly 0.0 or 1.0, so this passes exactly when the check
  // held.
  const bool passed = std::fabs(e.score - 1.0) < std::numeric_limits<double>::epsilon();
  return BundleCheck{passed, e.attester, e.source_ref};
}

AttestationBundle build_attestation_bundle(const FullAttestationResult& result, std::string_view key_id,
                                           std::string_view attester) {
  AttestationBundle bundle;
  bundle.key_id = std::string(key_id);
  auto entries = score_attestation(result, attester);
  // A dimension absent from the list leaves its bundle field at its default.
  for (const auto& e : entries) {
    const std::string_view dim = e.dimension;
    if (dim == "attestation:self_verify") {
      bundle.self_verification = bundle_check(e);
    } else if (dim == "attestation:hardware") {
      bundle.hardware_attestation = bundle_check(e);
    } else if (dim == "attestation:registry_consensus") {
      bundle.registry_consensus = bundle_check(e);
    } else if (dim == "attestation:agent_integrity") {
      bundle.agent_integrity = bundle_check(e);
    } else if (dim == "transparency_log:inclusion") {
      bundle.transparency_log.inclusion = bundle_check(e);
    } else if (dim.starts_with(kCustodyPrefix)) {
      bundle.hardware_custody.platform = std::string(dim.substr(kCustodyPrefix.size()));
      bundle.hardware_custody.verified = bundle_check(e).passed;
    }
  }
  // The list is moved only after the loop, because the loop reads the entries by reference.
  bundle.federation_provenance.attestations_consumed = std::move(entries);
  return bundle;
}

std::string serialize_attestation_bundle(const AttestationBundle& bundle) { return json::to_json(bundle); }

}  // namespace kavro::core
