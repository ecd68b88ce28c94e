// The records of the agent file checks: the manifest a check runs against and what it finds.
#pragma once

#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/json/json.hpp"

namespace kavro::core {

// Relative agent paths ("/" separators) to the expected lowercase hex SHA-256 of each file.
// std::map<std::string> orders keys by unsigned bytes, the order the manifest hash is taken in.
using FileDigestMap = std::map<std::string, std::string>;

struct FileManifest {
  std::string version;
  std::string generated_at;
  FileDigestMap files;
  // Binds the whole list: SHA-256 over the concatenated digests in path order, optionally
  // prefixed "sha256:".
  std::string manifest_hash;
};

constexpr auto json_fields(json::tag<FileManifest>) {
  return json::record("FileManifest", json::field<&FileManifest::version>("version"),
                      json::field<&FileManifest::generated_at>("generated_at"),
                      json::field<&FileManifest::files>("files"),
                      json::field<&FileManifest::manifest_hash>("manifest_hash"));
}

// One JSON document holding a manifest; blanks may surround it, nothing else.
Result<FileManifest, json::Error> deserialize_file_manifest(std::string_view json_text);

enum class FileCheckStatus : std::uint8_t { Passed = 0, Failed = 1, Missing = 2, Unreadable = 3 };

// "passed", "failed", "missing", "unreadable".
std::string_view file_check_status_text(FileCheckStatus status) noexcept;

template <class Status>
struct BasicFileCheckResult {
  bool valid = false;
  std::uint64_t total_files = 0;
  std::uint64_t files_checked = 0;
  std::uint64_t files_passed = 0;
  std::uint64_t files_failed = 0;  // Failed and Unreadable
  std::uint64_t files_missing = 0;
  std::uint64_t files_unexpected = 0;
  std::string failure_reason;  // "" or "manifest", "modified", "missing", "unexpected"
  std::uint64_t files_found = 0;
  bool partial_check = false;
  std::map<std::string, Status> per_file_results;
  std::vector<std::string> unexpected_files;  // in the order the directory walk met them

  bool operator==(const BasicFileCheckResult&) const = default;
};

// What a check returns, and the same record with status texts as the attestation carries it.
using FileCheckResult = BasicFileCheckResult<FileCheckStatus>;
using FileCheckSummary = BasicFileCheckResult<std::string>;

FileCheckSummary map_file_statuses(FileCheckResult result);

constexpr auto json_enum(json::tag<FileCheckStatus>) {
  return std::to_array<json::EnumName<FileCheckStatus>>({{"passed", FileCheckStatus::Passed},
                                                         {"failed", FileCheckStatus::Failed},
                                                         {"missing", FileCheckStatus::Missing},
                                                         {"unreadable", FileCheckStatus::Unreadable}});
}

// Both forms share their members; only the key of `valid` differs between the summary the
// attestation carries ("valid") and the result the integrity exports return ("integrity_valid").
template <class R>
constexpr auto file_check_fields(std::string_view name, std::string_view valid_key) {
  return json::record(name, json::field<&R::valid>(valid_key), json::field<&R::total_files>("total_files"),
                      json::field<&R::files_checked>("files_checked"), json::field<&R::files_passed>("files_passed"),
                      json::field<&R::files_failed>("files_failed"), json::field<&R::files_missing>("files_missing"),
                      json::field<&R::files_unexpected>("files_unexpected"),
                      json::field<&R::failure_reason>("failure_reason"), json::field<&R::files_found>("files_found"),
                      json::field<&R::partial_check>("partial_check"),
                      json::field<&R::per_file_results>("per_file_results", json::defaulted),
                      json::field<&R::unexpected_files>("unexpected_files", json::defaulted));
}
template <class Status>
constexpr auto json_fields(json::tag<BasicFileCheckResult<Status>>) {
  if constexpr (std::is_same_v<Status, std::string>) {
    return file_check_fields<FileCheckSummary>("FileCheckSummary", "valid");
  } else {
    return file_check_fields<FileCheckResult>("FileCheckResult", "integrity_valid");
  }
}

// A summary inside a document being read: null gives none.
bool deserialize_file_check_summary(json::Reader& reader, std::optional<FileCheckSummary>& out);
// Writes `name` and then the summary, or null, as one member of the object being written.
void serialize_file_check_summary(json::Writer& writer, std::string_view name,
                                  const std::optional<FileCheckSummary>& summary);
// The compact JSON the integrity exports return: the result's members with `valid` written
// as "integrity_valid" and every status as its text.
std::string serialize_agent_integrity_result(const FileCheckResult& result);

// The file list of a registered build as the registry sends it.
struct StructuredFileManifest {
  std::string version;
  FileDigestMap files;
};
struct FlatFileManifest {
  FileDigestMap files;
};
struct RegistryFileManifest {
  std::variant<StructuredFileManifest, FlatFileManifest> form;

  const FileDigestMap& files() const;
};

constexpr auto json_fields(json::tag<StructuredFileManifest>) {
  // Both members are required: an object of path-digest pairs then falls through to the flat
  // form instead of passing as a structured manifest with no files.
  return json::record("StructuredFileManifest", json::field<&StructuredFileManifest::version>("version"),
                      json::field<&StructuredFileManifest::files>("files"));
}

// From an already-parsed value (the reading from text is the codec below).
Result<RegistryFileManifest, std::string> deserialize_registry_file_manifest(const json::Value& value);

}  // namespace kavro::core

namespace kavro::core::json {
// The value is buffered whole, tried as the structured form and then as the flat form.
template <>
struct Codec<RegistryFileManifest> {
  static bool read(Reader& r, RegistryFileManifest& v);
  static void write(Writer& w, const RegistryFileManifest& v);
};
}  // namespace kavro::core::json

namespace kavro::core {

}  // namespace kavro::core
