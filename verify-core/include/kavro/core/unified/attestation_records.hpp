// The two documents of a full attestation: the request the host sends and the result the
// attestation export returns (and the bundle export reads back).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/audit/audit_records.hpp"
#include "kavro/core/audit/audit_records_json.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/core/unified/module_records.hpp"
#include "kavro/core/unified/result_member_records.hpp"

namespace kavro::core {

struct FullAttestationRequest {
  std::vector<std::uint8_t> challenge;  // JSON: an array of integers 0..255
  std::optional<std::string> agent_version;
  std::optional<std::string> agent_root;
  std::uint64_t spot_check_count = 0;
  std::optional<std::vector<AuditEntry>> audit_entries;
  std::optional<std::string> portal_key_id;
  bool skip_registry = false;
  bool skip_file_integrity = false;
  bool skip_audit = false;
  // An empty text is a fingerprint given, not a missing one.
  std::optional<std::string> key_fingerprint;
  bool partial_file_check = false;
  std::optional<PythonModuleHashes> python_hashes;
  std::optional<std::string> expected_python_hash;
  std::optional<std::string> agent_project;  // "kavro-agent" when absent

  bool operator==(const FullAttestationRequest&) const = default;
};

// Every member but the challenge may be left out; the optional ones may also be null, the
// counters and flags may not. In the array form the optional members keep their places.
constexpr auto json_fields(json::tag<FullAttestationRequest>) {
  using R = FullAttestationRequest;
  return json::record("FullAttestationRequest", json::field<&R::challenge>("challenge"),
                      json::field<&R::agent_version>("agent_version"), json::field<&R::agent_root>("agent_root"),
                      json::field<&R::spot_check_count>("spot_check_count", json::defaulted),
                      json::field<&R::audit_entries>("audit_entries"),
                      json::field<&R::portal_key_id>("portal_key_id"),
                      json::field<&R::skip_registry>("skip_registry", json::defaulted),
                      json::field<&R::skip_file_integrity>("skip_file_integrity", json::defaulted),
                      json::field<&R::skip_audit>("skip_audit", json::defaulted),
                      json::field<&R::key_fingerprint>("key_fingerprint"),
                      json::field<&R::partial_file_check>("partial_file_check", json::defaulted),
                      json::field<&R::python_hashes>("python_hashes"),
                      json::field<&R::expected_python_hash>("expected_python_hash"),
                      json::field<&R::agent_project>("agent_project"));
}

struct FullAttestationResult {
  bool valid = false;
  std::uint8_t level = 0;  // 0 to 5
  bool level_pending = false;
  std::optional<SelfVerificationResult> self_verification;
  std::optional<KeyAttestationResult> key_attestation;
  std::string registry_key_status;  // read as empty when absent or null
  std::optional<DeviceAttestationCheckResult> device_attestation;
  std::optional<IntegrityCheckResult> file_integrity;
  std::optional<PythonIntegrityResult> python_integrity;
  std::optional<ModuleIntegrityResult> module_integrity;
  // Required when read, and null is refused: a result always reports its sources.
  SourceCheckResult sources;
  std::optional<AuditVerificationResult> audit_trail;
  std::uint32_t checks_passed = 0;
  std::uint32_t checks_total = 0;
  std::string diagnostics;
  std::vector<std::string> errors;
  std::int64_t timestamp = 0;  // seconds since the Unix epoch

  bool operator==(const FullAttestationResult&) const = default;
};

constexpr auto json_fields(json::tag<FullAttestationResult>) {
  using R = FullAttestationResult;
  return json::record("FullAttestationResult", json::field<&R::valid>("valid"), json::field<&R::level>("level"),
                      json::field<&R::level_pending>("level_pending", json::defaulted),
                      json::field<&R::self_verification>("self_verification"),
                      json::field<&R::key_attestation>("key_attestation"),
                      json::field<&R::registry_key_status, json::NullAsDefault<std::string>>(
                          "registry_key_status", json::defaulted),
                      json::field<&R::device_attestation>("device_attestation"),
                      json::field<&R::file_integrity>("file_integrity"),
                      json::field<&R::python_integrity>("python_integrity"),
                      json::field<&R::module_integrity>("module_integrity"), json::field<&R::sources>("sources"),
                      json::field<&R::audit_trail>("audit_trail"),
                      json::field<&R::checks_passed>("checks_passed"), json::field<&R::checks_total>("checks_total"),
                      json::field<&R::diagnostics>("diagnostics"), json::field<&R::errors>("errors"),
                      json::field<&R::timestamp>("timestamp"));
}

// One whole JSON text each (blanks around the value allowed, nothing else).
Result<FullAttestationRequest, json::Error> deserialize_full_attestation_request(std::string_view json);
Result<FullAttestationResult, json::Error> deserialize_full_attestation_result(std::string_view json);
// Compact, every member written in declaration order, absent members as null.
std::string serialize_full_attestation_result(const FullAttestationResult& result);

}  // namespace kavro::core
