// Verification of an installed file tree against the build the registry holds for a project
// and version: the tree's digests and total hash, compared file by file with the registered
// file list and as a whole with the registered manifest hash.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kavro/common/result.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/core/registry/build_record.hpp"
#include "kavro/core/tree_verify/tree_walk.hpp"

namespace kavro::core {

struct TreeVerifyRequest {
  std::string root;
  std::vector<std::string> include_roots;      // empty: the whole of root
  std::vector<std::string> exempt_dirs;        // directory names skipped at any depth
  std::vector<std::string> exempt_extensions;  // extensions without the dot
  std::string project;
  std::string binary_version;
};

constexpr auto json_fields(json::tag<TreeVerifyRequest>) {
  return json::record("TreeVerifyRequest", json::field<&TreeVerifyRequest::root>("root"),
                      json::field<&TreeVerifyRequest::include_roots>("include_roots", json::defaulted),
                      json::field<&TreeVerifyRequest::exempt_dirs>("exempt_dirs", json::defaulted),
                      json::field<&TreeVerifyRequest::exempt_extensions>("exempt_extensions", json::defaulted),
                      json::field<&TreeVerifyRequest::project>("project"),
                      json::field<&TreeVerifyRequest::binary_version>("binary_version"));
}

enum class TreeFindingKind : std::uint8_t { Missing = 0, Extra = 1, Mismatch = 2 };

constexpr auto json_enum(json::tag<TreeFindingKind>) {
  return std::to_array<json::EnumName<TreeFindingKind>>({{"missing", TreeFindingKind::Missing},
                                                         {"extra", TreeFindingKind::Extra},
                                                         {"mismatch", TreeFindingKind::Mismatch}});
}

struct TreeFileFinding {
  std::string path;
  TreeFindingKind kind = TreeFindingKind::Missing;
  std::optional<std::string> computed_hash;  // "extra" and "mismatch"
  std::optional<std::string> expected_hash;  // "missing" and "mismatch", as the registry sent it

  bool operator==(const TreeFileFinding&) const = default;
};

constexpr auto json_fields(json::tag<TreeFileFinding>) {
  return json::record("TreeFileFinding", json::field<&TreeFileFinding::path>("path"),
                      json::field<&TreeFileFinding::kind>("kind"),
                      json::field<&TreeFileFinding::computed_hash>("computed_hash", json::omit_empty),
                      json::field<&TreeFileFinding::expected_hash>("expected_hash", json::omit_empty));
}

struct TreeVerifyResult {
  bool valid = false;
  std::uint32_t files_checked = 0;
  std::uint32_t files_passed = 0;
  std::vector<TreeFileFinding> failed_files;   // "extra" and "mismatch", in path order
  std::vector<TreeFileFinding> missing_files;  // in the registered list's order
  std::string total_hash;
  std::optional<std::string> expected_total_hash;
  bool registry_match = false;
  std::optional<std::string> registry_error;
  std::string project;
  std::string binary_version;
};

constexpr auto json_fields(json::tag<TreeVerifyResult>) {
  return json::record("TreeVerifyResult", json::field<&TreeVerifyResult::valid>("valid"),
                      json::field<&TreeVerifyResult::files_checked>("files_checked"),
                      json::field<&TreeVerifyResult::files_passed>("files_passed"),
                      json::field<&TreeVerifyResult::failed_files>("failed_files"),
                      json::field<&TreeVerifyResult::missing_files>("missing_files"),
                      json::field<&TreeVerifyResult::total_hash>("total_hash"),
                      json::field<&TreeVerifyResult::expected_total_hash>("expected_total_hash"),
                      json::field<&TreeVerifyResult::registry_match>("registry_match"),
                      json::field<&TreeVerifyResult::registry_error>("registry_error", json::omit_empty),
                      json::field<&TreeVerifyResult::project>("project"),
                      json::field<&TreeVerifyResult::binary_version>("binary_version"));
}

// "sha256:" + hex SHA-256 over "path:digest\n" for every entry in path order.
std::string tree_total_hash(const TreeDigestMap& digests);

// The two halves of a verification around its one wait, the registry lookup. `begin` walks
// and hashes the tree (failing with "verify_tree: {}" and the walk's error text) and gives
// the result as it stands before the lookup; `finish` takes the lookup's outcome.
struct TreeVerification {
  TreeVerifyResult result;
  TreeDigestMap digests;
};
Result<TreeVerification, std::string> begin_tree_verification(const TreeVerifyRequest& request);
TreeVerifyResult finish_tree_verification(TreeVerification verification,
                                          const Result<BuildRecord, VerifyError>& build_record);

// Fetches the registered build of (project, version).
using BuildRecordLookup =
    std::function<Result<BuildRecord, VerifyError>(const std::string& project, const std::string& version)>;

// The whole verification with a blocking lookup.
Result<TreeVerifyResult, std::string> verify_tree_with(const TreeVerifyRequest& request, const BuildRecordLookup& lookup);

// The whole verification against the registry at `registry_url` only (30 s time-out, which
// the client caps): no fallback registry, no cooldown, no cache. Fails only when the registry
// client cannot be built ("RegistryClient::new: {}") or the tree cannot be walked; a registry
// that cannot be reached or has no such build is reported in the result.
asio::awaitable<Result<TreeVerifyResult, std::string>> verify_tree(TreeVerifyRequest request, std::string registry_url);

}  // namespace kavro::core
