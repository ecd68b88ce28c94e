// The records of the agent file checks: the manifest a check runs against and what it finds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace kavro::core
