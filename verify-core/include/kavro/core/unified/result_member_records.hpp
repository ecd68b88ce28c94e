// The member records of a full attestation result that report one check each: the steward-key
// sources, the agent identity key, the last device attestation and the agent file check.
//
// They cross the C boundary only as JSON: the attestation export writes them inside its result
// and the bundle export reads them back from a result the host hands in. Every member is
// written (an absent optional as null); reading follows the rules of module_records.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavro/common/result.hpp"
#include "kavro/core/file_integrity/file_records.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/keyring/signer.hpp"

namespace kavro::core {

// How each steward-key source answered, as the attestation reports it.
struct SourceCheckResult {
  bool dns_us_reachable = false;
  bool dns_us_valid = false;
  std::optional<std::string> dns_us_error;
  bool dns_eu_reachable = false;
  bool dns_eu_valid = false;
  std::optional<std::string> dns_eu_error;
  bool https_reachable = false;
  bool https_valid = false;
  std::optional<std::string> https_error;
  // A status name, or "Timeout"; kept as given when read, never checked against the names.
  std::string validation_status;

  // How many of the three sources count as valid (0 to 3).
  unsigned valid_sources() const noexcept { return unsigned{dns_us_valid} + dns_eu_valid + https_valid; }

  bool operator==(const SourceCheckResult&) const = default;
};

constexpr auto json_fields(json::tag<SourceCheckResult>) {
  using R = SourceCheckResult;
  return json::record("SourceCheckResult", json::field<&R::dns_us_reachable>("dns_us_reachable"),
                      json::field<&R::dns_us_valid>("dns_us_valid"), json::field<&R::dns_us_error>("dns_us_error"),
                      json::field<&R::dns_eu_reachable>("dns_eu_reachable"),
                      json::field<&R::dns_eu_valid>("dns_eu_valid"), json::field<&R::dns_eu_error>("dns_eu_error"),
                      json::field<&R::https_reachable>("https_reachable"),
                      json::field<&R::https_valid>("https_valid"), json::field<&R::https_error>("https_error"),
                      json::field<&R::validation_status>("validation_status"))
      .keeping_optional_positions();
}

// How the agent identity key stands.
struct KeyAttestationResult {
  std::string key_type;
  std::string hardware_type;  // a HardwareType name, or empty
  bool has_valid_signature = false;
  std::string binary_version;
  bool running_in_vm = false;
  std::string classical_signature;
  bool pqc_available = false;
  bool hardware_backed = false;
  std::string storage_mode;
  std::string ed25519_fingerprint;
  std::optional<std::string> mldsa_fingerprint;
  std::string registry_key_status;
  std::string platform_os;

  bool operator==(const KeyAttestationResult&) const = default;
};

constexpr auto json_fields(json::tag<KeyAttestationResult>) {
  using R = KeyAttestationResult;
  return json::record("KeyAttestationResult", json::field<&R::key_type>("key_type"),
                      json::field<&R::hardware_type>("hardware_type"),
                      json::field<&R::has_valid_signature>("has_valid_signature"),
                      json::field<&R::binary_version>("binary_version"),
                      json::field<&R::running_in_vm>("running_in_vm"),
                      json::field<&R::classical_signature>("classical_signature", json::defaulted),
                      json::field<&R::pqc_available>("pqc_available"),
                      json::field<&R::hardware_backed>("hardware_backed", json::defaulted),
                      json::field<&R::storage_mode>("storage_mode", json::defaulted),
                      json::field<&R::ed25519_fingerprint>("ed25519_fingerprint", json::defaulted),
                      json::field<&R::mldsa_fingerprint>("mldsa_fingerprint"),
                      json::field<&R::registry_key_status>("registry_key_status", json::defaulted),
                      json::field<&R::platform_os>("platform_os", json::defaulted));
}

// `key_type` of a handle that holds an agent identity key, from the registry's status of it:
// "active" -> "portal", "rotated" -> "portal_rotated", "revoked" -> "portal_revoked",
// "pending" -> "pending", "not_found" -> "local", a text beginning "error" ->
// "registry_unavailable", anything else (among them "not_checked" and "timeout") -> "unverified".
std::string_view key_type_for_registry_status(std::string_view registry_key_status) noexcept;
// `storage_mode` by the kind of key protection: "TPM", "Secure Enclave",
// "HW-AES-256-GCM (Android Keystore)" or "Software".
std::string_view storage_mode_for(keyring::HardwareType type) noexcept;

// The last device attestation the handle recorded.
struct DeviceAttestationCheckResult {
  std::string platform;  // "ios", "android" or "tpm"
  bool verified = false;
  std::string summary;
  std::optional<std::string> error;

  bool operator==(const DeviceAttestationCheckResult&) const = default;
};

constexpr auto json_fields(json::tag<DeviceAttestationCheckResult>) {
  using R = DeviceAttestationCheckResult;
  return json::record("DeviceAttestationCheckResult", json::field<&R::platform>("platform"),
                      json::field<&R::verified>("verified"), json::field<&R::summary>("summary", json::defaulted),
                      json::field<&R::error>("error"));
}

// The agent file check of the attestation.
struct IntegrityCheckResult {
  std::optional<FileCheckSummary> full;
  std::optional<FileCheckSummary> spot;
  bool registry_reachable = false;
  std::optional<std::string> manifest_version;

  bool operator==(const IntegrityCheckResult&) const = default;
};

constexpr auto json_fields(json::tag<IntegrityCheckResult>) {
  using R = IntegrityCheckResult;
  return json::record("IntegrityCheckResult", json::field<&R::full>("full"), json::field<&R::spot>("spot"),
                      json::field<&R::registry_reachable>("registry_reachable"),
                      json::field<&R::manifest_version>("manifest_version"));
}

// One whole JSON text (blanks around the value allowed, nothing else).
Result<SourceCheckResult, json::Error> deserialize_source_check_result(std::string_view json);

}  // namespace kavro::core
