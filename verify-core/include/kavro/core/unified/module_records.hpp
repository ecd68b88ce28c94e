// The records in which the attestation compares the agent's modules with its registered build:
// the agent's own account of its Python modules, the self-verification record, and the results
// of the module and Python module checks with their parts.
//
// Reading follows one rule everywhere: a member with a default may be left out of an object, an
// optional member may be left out or be null, every other member is required; an array of the
// members in declaration order reads too, where only trailing defaulted members may be cut off.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/json/json.hpp"

namespace kavro::core {

// What the agent reports about its own Python modules; only ever read.
struct PythonModuleHashes {
  std::string total_hash;
  std::map<std::string, std::string> module_hashes;  // relative path -> lowercase hex SHA-256
  std::uint64_t module_count = 0;
  std::string agent_version;
  std::int64_t computed_at = 0;

  bool operator==(const PythonModuleHashes&) const = default;
};

constexpr auto json_fields(json::tag<PythonModuleHashes>) {
  using R = PythonModuleHashes;
  return json::record("PythonModuleHashes", json::field<&R::total_hash>("total_hash"),
                      json::field<&R::module_hashes>("module_hashes", json::defaulted),
                      json::field<&R::module_count>("module_count"),
                      json::field<&R::agent_version>("agent_version", json::defaulted),
                      json::field<&R::computed_at>("computed_at", json::defaulted));
}

struct SelfVerificationResult {
  bool binary_valid = false;
  bool functions_valid = false;
  bool valid = false;
  std::string binary_version;
  std::string target;
  std::string binary_hash;
  std::optional<std::string> expected_hash;
  std::uint64_t functions_checked = 0;
  std::uint64_t functions_passed = 0;
  bool registry_reachable = false;
  std::optional<std::string> error;

  bool operator==(const SelfVerificationResult&) const = default;
};

constexpr auto json_fields(json::tag<SelfVerificationResult>) {
  using R = SelfVerificationResult;
  return json::record("SelfVerificationResult", json::field<&R::binary_valid>("binary_valid"),
                      json::field<&R::functions_valid>("functions_valid"), json::field<&R::valid>("valid"),
                      json::field<&R::binary_version>("binary_version"), json::field<&R::target>("target"),
                      json::field<&R::binary_hash>("binary_hash"), json::field<&R::expected_hash>("expected_hash"),
                      json::field<&R::functions_checked>("functions_checked"),
                      json::field<&R::functions_passed>("functions_passed"),
                      json::field<&R::registry_reachable>("registry_reachable"), json::field<&R::error>("error"))
      .keeping_optional_positions();
}

struct ModuleIntegritySummary {
  std::uint64_t total_manifest = 0;
  std::uint64_t verified = 0;
  std::uint64_t failed = 0;
  std::uint64_t missing = 0;
  std::uint64_t excluded = 0;
  std::uint64_t cross_validated = 0;

  bool operator==(const ModuleIntegritySummary&) const = default;
};

constexpr auto json_fields(json::tag<ModuleIntegritySummary>) {
  using R = ModuleIntegritySummary;
  return json::record("ModuleIntegritySummary", json::field<&R::total_manifest>("total_manifest"),
                      json::field<&R::verified>("verified"), json::field<&R::failed>("failed"),
                      json::field<&R::missing>("missing"), json::field<&R::excluded>("excluded"),
                      json::field<&R::cross_validated>("cross_validated"));
}

// A file whose hash on disk differs from the one the agent supplied.
struct DiskAgentMismatch {
  std::string disk_hash;
  std::string agent_hash;
  std::string registry_hash;
  std::string registry_match;  // which one equals the registry's: "disk", "agent" or "neither"

  bool operator==(const DiskAgentMismatch&) const = default;
};

constexpr auto json_fields(json::tag<DiskAgentMismatch>) {
  using R = DiskAgentMismatch;
  return json::record("DiskAgentMismatch", json::field<&R::disk_hash>("disk_hash"),
                      json::field<&R::agent_hash>("agent_hash"), json::field<&R::registry_hash>("registry_hash"),
                      json::field<&R::registry_match>("registry_match"));
}

// A file whose known hashes agree with each other (or only one is known) but not with the
// registry's.
struct RegistryMismatch {
  std::optional<std::string> disk_hash;
  std::optional<std::string> agent_hash;
  std::string registry_hash;
  std::string source;  // the side that differs: "disk", "agent" or "both"

  bool operator==(const RegistryMismatch&) const = default;
};

constexpr auto json_fields(json::tag<RegistryMismatch>) {
  using R = RegistryMismatch;
  return json::record("RegistryMismatch", json::field<&R::disk_hash>("disk_hash"),
                      json::field<&R::agent_hash>("agent_hash"), json::field<&R::registry_hash>("registry_hash"),
                      json::field<&R::source>("source"))
      .keeping_optional_positions();
}

// Path-keyed, so that written maps come out in ascending byte order of the paths.
using DiskAgentMismatchMap = std::map<std::string, DiskAgentMismatch>;
using RegistryMismatchMap = std::map<std::string, RegistryMismatch>;

struct ModuleIntegrityResult {
  bool valid = false;
  std::uint64_t manifest_file_count = 0;
  std::vector<std::string> filesystem_verified;
  std::vector<std::string> agent_verified;
  std::vector<std::string> cross_validated;
  DiskAgentMismatchMap disk_agent_mismatch;
  RegistryMismatchMap registry_mismatch;
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  std::vector<std::string> excluded;
  ModuleIntegritySummary summary;
  std::optional<std::string> manifest_version;
  std::optional<std::string> error;

  bool operator==(const ModuleIntegrityResult&) const = default;
};

constexpr auto json_fields(json::tag<ModuleIntegrityResult>) {
  using R = ModuleIntegrityResult;
  return json::record("ModuleIntegrityResult", json::field<&R::valid>("valid"),
                      json::field<&R::manifest_file_count>("manifest_file_count"),
                      json::field<&R::filesystem_verified>("filesystem_verified"),
                      json::field<&R::agent_verified>("agent_verified"),
                      json::field<&R::cross_validated>("cross_validated"),
                      json::field<&R::disk_agent_mismatch>("disk_agent_mismatch"),
                      json::field<&R::registry_mismatch>("registry_mismatch"), json::field<&R::missing>("missing"),
                      json::field<&R::unexpected>("unexpected"), json::field<&R::excluded>("excluded"),
                      json::field<&R::summary>("summary"), json::field<&R::manifest_version>("manifest_version"),
                      json::field<&R::error>("error"));
}

struct PythonIntegrityResult {
  bool valid = false;
  std::uint64_t modules_checked = 0;
  std::uint64_t modules_passed = 0;
  std::uint64_t modules_failed = 0;
  bool total_hash_valid = false;
  std::optional<std::string> expected_total_hash;
  std::string actual_total_hash;
  std::string verification_mode;  // "individual_modules", "total_hash_only" or "record_only"
  std::map<std::string, std::string> failed_modules;  // path -> what differs
  std::vector<std::string> unexpected_modules;
  std::vector<std::string> missing_modules;
  std::optional<std::string> error;

  bool operator==(const PythonIntegrityResult&) const = default;
};

constexpr auto json_fields(json::tag<PythonIntegrityResult>) {
  using R = PythonIntegrityResult;
  return json::record("PythonIntegrityResult", json::field<&R::valid>("valid"),
                      json::field<&R::modules_checked>("modules_checked"),
                      json::field<&R::modules_passed>("modules_passed"),
                      json::field<&R::modules_failed>("modules_failed"),
                      json::field<&R::total_hash_valid>("total_hash_valid"),
                      json::field<&R::expected_total_hash>("expected_total_hash"),
                      json::field<&R::actual_total_hash>("actual_total_hash"),
                      json::field<&R::verification_mode>("verification_mode"),
                      json::field<&R::failed_modules>("failed_modules", json::defaulted),
                      json::field<&R::unexpected_modules>("unexpected_modules", json::defaulted),
                      json::field<&R::missing_modules>("missing_modules", json::defaulted),
                      json::field<&R::error>("error"));
}

// Readers of one whole JSON text (blanks around the value allowed, nothing else).
// For the request's module hashes: null gives no record.
Result<std::optional<PythonModuleHashes>, json::Error> deserialize_python_module_hashes(std::string_view json);
Result<SelfVerificationResult, json::Error> deserialize_self_verification_result(std::string_view json);
Result<ModuleIntegritySummary, json::Error> deserialize_module_integrity_summary(std::string_view json);
// The path-keyed maps, each from one JSON object.
Result<DiskAgentMismatchMap, json::Error> deserialize_disk_agent_mismatch(std::string_view json);
Result<RegistryMismatchMap, json::Error> deserialize_registry_mismatch(std::string_view json);

// Writes the member "summary" with its six counts into the object being written (the writer
// puts the separating comma when members precede it).
void serialize_module_integrity_summary(json::Writer& writer, const ModuleIntegritySummary& summary);

}  // namespace kavro::core
