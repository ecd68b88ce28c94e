/*
 * Checks a directory tree against the file manifest that a registry holds for a project and
 * version. begin_tree_verification walks and hashes the tree and fixes the combined hash and the
 * file count. The build record is then fetched, and finish_tree_verification sorts each path into
 * passed, mismatched, extra or missing. verify_tree fetches the record through a registry client
 * inside an async span, while verify_tree_with takes a lookup from the caller and runs
 * synchronously. In both, a failed walk returns before any record is fetched, and a failed fetch
 * still yields a result that carries the walk's totals and the registry error.
 */
#include "kavro/core/tree_verify/tree_verify.hpp"

#include <limits>

#include <fmt/format.h>

#include "kavro/common/debug_list.hpp"
#include "kavro/common/log.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/registry/registry_client.hpp"
#include "kavro/core/span_executor.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kT = kTreeVerifyTarget;

TreeFileFinding finding(const std::string& path, TreeFindingKind kind, std::optional<std::string> computed,
                        std::optional<std::string> expected) {
  return TreeFileFinding{path, kind, std::move(computed), std::move(expected)};
}

}  // namespace

// Each path and its digest become one line, in the map's iteration order. For example, a.py with
// sha256:ab adds "a.py:sha256:ab" and a newline. The whole text is then hashed once.
std::string tree_total_hash(const TreeDigestMap& digests) {
  std::string input;
  for (const auto& [path, digest] : digests) {
    input += path;
    input += ':';
    input += digest;
    input += '\n';
  }
  return "sha256:" + sha256_hex(input);
}

Result<TreeVerification, std::string> begin_tree_verification(const TreeVerifyRequest& request) {
  KLOG_DEBUG(kT, "Walking tree under {}", request.root);
  auto digests = collect_tree_digests(request.root, request.include_roots, request.exempt_dirs, request.exempt_extensions);
  if (!digests) return make_err("verify_tree: " + digests.error().to_string());

  TreeVerification v;
  v.digests = std::move(*digests);
  TreeVerifyResult& r = v.result;
  r.total_hash = tree_total_hash(v.digests);
  // Clamped, so a tree with more than 2^32 − 1 files reports the maximum rather than wrapping
  // around.
  r.files_checked = static_cast<std::uint32_t>(
      std::min<std::size_t>(v.digests.size(), std::numeric_limits<std::uint32_t>::max()));
  KLOG_EVENT(log::Level::Info, kT, "verify_tree walk complete", log::Field{"files_checked", log::num(r.files_checked)},
             log::Field{"total_hash", log::str(r.total_hash)});
  r.project = request.project;
  r.binary_version = request.binary_version;
  KLOG_DEBUG(kT, "Fetching registered manifest for {} {}", request.project, request.binary_version);
  return v;
}

TreeVerifyResult finish_tree_verification(TreeVerification verification,
                                          const Result<BuildRecord, VerifyError>& build_record) {
  TreeVerifyResult r = std::move(verification.result);
  if (!build_record) {
    const VerifyError& e = build_record.error();
    // A build that does not exist is logged at info level and reported with a not_yet_registered
    // prefix. Any other failure keeps the error's own text.
    if (e.kind == VerifyError::Kind::RegistryNotFound) {
      KLOG_INFO(kT, "verify_tree: registry has no build entry for {} ({})", r.binary_version, e.message);
      r.registry_error = "not_yet_registered: " + e.message;
    } else {
      const std::string text = e.to_string();
      KLOG_WARN(kT, "verify_tree: registry fetch failed: {}", text);
      r.registry_error = text;
    }
    return r;
  }

  const BuildRecord& record = *build_record;
  r.expected_total_hash = record.file_manifest_hash;
  const FileDigestMap& registered = record.file_manifest_json.files();
  std::uint64_t passed = 0;
  for (const auto& [path, digest] : verification.digests) {
    const auto it = registered.find(path);
    if (it == registered.end()) {
      r.failed_files.push_back(finding(path, TreeFindingKind::Extra, digest, std::nullopt));
    } else if (it->second == digest) {
      ++passed;
    } else {
      r.failed_files.push_back(finding(path, TreeFindingKind::Mismatch, digest, it->second));
    }
  }
  for (const auto& [path, digest] : registered) {
    if (!verification.digests.contains(path)) {
      r.missing_files.push_back(finding(path, TreeFindingKind::Missing, std::nullopt, digest));
    }
  }
  r.files_passed = static_cast<std::uint32_t>(std::min<std::uint64_t>(passed, std::numeric_limits<std::uint32_t>::max()));
  // Missing files do not clear valid. They only prevent registry_match, which also requires the
  // combined hash to equal the record's.
  r.valid = r.failed_files.empty();
  r.registry_match = r.total_hash == *r.expected_total_hash && r.failed_files.empty() && r.missing_files.empty();
  KLOG_EVENT(log::Level::Info, kT, "verify_tree complete", log::Field{"valid", log::num(r.valid)},
             log::Field{"registry_match", log::num(r.registry_match)},
             log::Field{"files_passed", log::num(r.files_passed)},
             log::Field{"failed", log::num(r.failed_files.size())},
             log::Field{"missing", log::num(r.missing_files.size())});
  return r;
}

namespace {

std::vector<log::Field> tree_span_fields(const TreeVerifyRequest& request) {
  return {log::Field{"project", log::str(request.project)}, log::Field{"binary_version", log::str(request.binary_version)},
          log::Field{"root", log::str(request.root)},
          log::Field{"include_roots", log::display(log::debug_list(request.include_roots))}};
}

asio::awaitable<Result<TreeVerifyResult, std::string>> verify_tree_online(TreeVerifyRequest request,
                                                                          std::string registry_url) {
  // The client is made before the walk, so a bad registry URL fails without touching the tree.
  auto client = new_registry_client(registry_url, std::chrono::seconds(30));
  if (!client) co_return make_err("RegistryClient::new: " + client.error().to_string());
  auto begun = begin_tree_verification(request);
  if (!begun) co_return make_err(std::move(begun).error());
  Result<BuildRecord, VerifyError> record = co_await client->get_build_by_version(request.project, request.binary_version);
  co_return finish_tree_verification(std::move(begun).value(), record);
}

}  // namespace

asio::awaitable<Result<TreeVerifyResult, std::string>> verify_tree(TreeVerifyRequest request, std::string registry_url) {
  // The fields are built before request is moved into the coroutine's arguments, because the order
  // in which those arguments are evaluated is unspecified.
  auto fields = tree_span_fields(request);
  return in_span("verify_tree", std::move(fields), verify_tree_online(std::move(request), std::move(registry_url)));
}

Result<TreeVerifyResult, std::string> verify_tree_with(const TreeVerifyRequest& request, const BuildRecordLookup& lookup) {
  // The span lives until the function returns, so it covers both the walk and the lookup.
  const log::Span span("verify_tree", tree_span_fields(request));
  auto begun = begin_tree_verification(request);
  if (!begun) return make_err(std::move(begun).error());
  auto record = lookup(request.project, request.binary_version);
  return finish_tree_verification(std::move(*begun), record);
}

}  // namespace kavro::core
