/*
 * Holds thin JSON wrappers for the attestation records and two mappings from status values to
 * display labels. Each deserializer hands the text to json::from_json for its target type and
 * returns that Result, so a parse failure reaches the caller as a json::Error value.
 * key_type_for_registry_status turns registry key status strings into key-type labels, and
 * storage_mode_for names where a hardware type keeps its key.
 */
#include "kavro/core/unified/attestation_records.hpp"

namespace kavro::core {

Result<std::optional<PythonModuleHashes>, json::Error> deserialize_python_module_hashes(std::string_view json) {
  return json::from_json<std::optional<PythonModuleHashes>>(json);
}

Result<SelfVerificationResult, json::Error> deserialize_self_verification_result(std::string_view json) {
  return json::from_json<SelfVerificationResult>(json);
}

Result<ModuleIntegritySummary, json::Error> deserialize_module_integrity_summary(std::string_view json) {
  return json::from_json<ModuleIntegritySummary>(json);
}

Result<DiskAgentMismatchMap, json::Error> deserialize_disk_agent_mismatch(std::string_view json) {
  return json::from_json<DiskAgentMismatchMap>(json);
}

Result<RegistryMismatchMap, json::Error> deserialize_registry_mismatch(std::string_view json) {
  return json::from_json<RegistryMismatchMap>(json);
}

void serialize_module_integrity_summary(json::Writer& writer, const ModuleIntegritySummary& summary) {
  // The summary is written under the key "summary", so the caller must already have a JSON object
  // open in writer.
  writer.key("summary");
  json::write(writer, summary);
}

std::string_view key_type_for_registry_status(std::string_view status) noexcept {
  // Exact statuses are matched first; any other status starting with "error", such as
  // "error:timeout", is treated as registry unavailable.
  if (status == "active") return "portal";
  if (status == "rotated") return "portal_rotated";
  if (status == "revoked") return "portal_revoked";
  if (status == "pending") return "pending";
  if (status == "not_found") return "local";
  if (status.starts_with("error")) return "registry_unavailable";
  // Any status not listed above, such as "unknown:X" from the key-status mapping, becomes
  // "unverified".
  return "unverified";
}

std::string_view storage_mode_for(keyring::HardwareType type) noexcept {
  using keyring::HardwareType;
  switch (type) {
    case HardwareType::TpmDiscrete:
    // Both TPM kinds collapse into one label, and so do the two Secure Enclave kinds.
    case HardwareType::TpmFirmware: return "TPM";
    case HardwareType::IosSecureEnclave:
    case HardwareType::MacOsSecureEnclave: return "Secure Enclave";
    case HardwareType::AndroidKeystore: return "HW-AES-256-GCM (Android Keystore)";
    // Any hardware type not listed above reports as software storage.
    default: return "Software";
  }
}

Result<SourceCheckResult, json::Error> deserialize_source_check_result(std::string_view json) {
  return json::from_json<SourceCheckResult>(json);
}

Result<FullAttestationRequest, json::Error> deserialize_full_attestation_request(std::string_view json) {
  return json::from_json<FullAttestationRequest>(json);
}

Result<FullAttestationResult, json::Error> deserialize_full_attestation_result(std::string_view json) {
  return json::from_json<FullAttestationResult>(json);
}

std::string serialize_full_attestation_result(const FullAttestationResult& result) {
  return json::to_json(result);
}

}  // namespace kavro::core
