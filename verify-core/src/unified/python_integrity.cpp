// The Python module check: the agent's module digests, supplied or computed from its packages,
// against the expected total hash and the registered file list.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kavro/common/debug_list.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/tree_verify/tree_walk.hpp"
#include "kavro/core/unified/module_checks.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kT = kUnifiedTarget;
constexpr std::string_view kSha256Prefix = "sha256:";
// Skip reason used both for a failed walk and for a walk that found no modules.
constexpr std::string_view kNoModules = "tree-walk found no python modules under agent_root";

// The first `count` characters of a text (whole UTF-8 sequences).
std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < s.size() && taken < count; ++taken) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch is clamped to 0.
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// A path holding a NUL (an agent root sent with one) names no directory, whatever lies at the
// part before the NUL.
bool is_directory_following_links(const std::filesystem::path& p) {
  struct stat st {};
  // stat follows links, so a package directory linked into the root still counts.
  return !path_holds_nul(p.native()) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Supplied hashes win even when an agent root is also given. Otherwise both package directories
// are walked into shared lines and digests; a missing directory is skipped, but any walk failure
// discards the whole result.
PythonHashesChoice choose_python_hashes(const FullAttestationRequest& request) {
  PythonHashesChoice choice;
  if (request.python_hashes) {
    choice.chosen = ChosenPythonHashes{*request.python_hashes, std::string(kAgentSuppliedHashes)};
    return choice;
  }
  if (!request.agent_root) {
    choice.skip_reason = "no python_hashes and no agent_root";
    return choice;
  }
  const std::string& root = *request.agent_root;
  std::vector<std::string> lines;
  std::map<std::string, std::string> digests;
  for (const char* package : {"kavro_engine", "kavro_adapters"}) {
    const std::filesystem::path dir = std::filesystem::path(root) / package;
    if (!is_directory_following_links(dir)) continue;
    if (auto walked = hash_python_tree(dir, root, lines, digests); !walked) {
      KLOG_WARN(kT, "Python tree-walk of {} failed: {}", root, walked.error().to_string());
      choice.skip_reason = kNoModules;
      return choice;
    }
  }
  if (digests.empty()) {
    KLOG_WARN(kT,
              "Python tree-walk produced 0 modules under {} (expected kavro_engine/ and/or kavro_adapters/ packages)",
              root);
    choice.skip_reason = kNoModules;
    return choice;
  }
  // Sorted so the total hash does not depend on walk order; lines are joined by '\n' with none
  // after the last, so {"b","a"} are hashed as "a\nb".
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  PythonModuleHashes h;
  h.total_hash = sha256_hex(joined);
  h.module_count = digests.size();
  h.module_hashes = std::move(digests);
  h.computed_at = now_seconds();
  h.agent_version = request.agent_version.value_or("");
  choice.chosen = ChosenPythonHashes{std::move(h), std::string(kSynthesizedHashes)};
  return choice;
}

PythonCheck check_python_hashes(const PythonModuleHashes& hashes, const BuildRecord* record,
                                const FullAttestationRequest& request, FullAttestationResult& run) {
  // Only a request without agent_version adds to the check counts; with one, the step still adds
  // its error lines but is neither counted nor passed.
  const bool counted = !request.agent_version.has_value();
  if (counted) ++run.checks_total;

  PythonCheck check;
  PythonIntegrityResult& r = check.result;
  r.modules_checked = hashes.module_hashes.size();
  // With no expected total hash the total is taken as valid.
  r.total_hash_valid = !request.expected_python_hash || hashes.total_hash == *request.expected_python_hash;
  r.expected_total_hash = request.expected_python_hash;
  r.actual_total_hash = hashes.total_hash;
  // A record means modules are compared one by one, else an expected total is checked alone, else
  // the label is "record_only" and nothing is compared.
  r.verification_mode = record                         ? "individual_modules"
                        : request.expected_python_hash ? "total_hash_only"
                                                       : "record_only";

  if (record) {
    const FileDigestMap& manifest = record->file_manifest_json.files();
    // The samples hold at most three agent keys in map order and three manifest ".py" paths, only
    // for the log line below.
    check.sampled = true;
    for (const auto& [k, h] : hashes.module_hashes) {
      if (check.agent_path_sample.size() == 3) break;
      check.agent_path_sample.push_back(k);
    }
    for (const auto& [mp, m0] : manifest) {
      if (check.manifest_path_sample.size() == 3) break;
      if (mp.ends_with(".py")) check.manifest_path_sample.push_back(mp);
    }
    KLOG_INFO(kT, "Python module path formats - agent: {}, manifest: {}", log::debug_list(check.agent_path_sample),
              log::debug_list(check.manifest_path_sample));

    // Each agent module is matched by exact key, then by the first manifest path in map order
    // ending in "/" plus the key, then by the key without its first segment: "pkg/sub/m.py" is
    // looked up as "sub/m.py".
    for (const auto& [k, h] : hashes.module_hashes) {
      auto found = manifest.find(k);
      if (found == manifest.end()) {
        const std::string tail = "/" + k;
        found = std::find_if(manifest.begin(), manifest.end(),
                             [&](const auto& entry) { return entry.first.ends_with(tail); });
      }
      if (found == manifest.end()) {
        if (const std::size_t slash = k.find('/'); slash != std::string::npos) found = manifest.find(k.substr(slash + 1));
      }
      if (found == manifest.end()) {
        // An unmatched agent module is recorded but does not fail the check.
        r.unexpected_modules.push_back(k);
        check.findings.push_back({k, false, h, {}, {}});
        continue;
      }
      const auto& [mp, m0] = *found;
      // A "sha256:" label on the manifest digest is ignored in the comparison.
      const std::string_view m = std::string_view(m0).starts_with(kSha256Prefix)
                                     ? std::string_view(m0).substr(kSha256Prefix.size())
                                     : std::string_view(m0);
      if (h == m) {
        ++r.modules_passed;
      } else {
        ++r.modules_failed;
        check.findings.push_back({k, true, h, std::string(m), mp});
        // Only the first 16 characters of each digest appear in the message.
        r.failed_modules[k] =
            fmt::format("hash mismatch (manifest: {}): got {}..., expected {}...", mp, first_chars(h, 16), first_chars(m, 16));
      }
    }
    // Listed when no agent key equals the manifest path exactly, so a path matched above through a
    // suffix or a dropped segment can still appear here; missing modules do not affect validity.
    for (const auto& [mp, m0] : manifest) {
      if (mp.size() >= 3 && mp.ends_with(".py") && !hashes.module_hashes.contains(mp)) r.missing_modules.push_back(mp);
    }
  } else {
    // Without a record no module is compared and every reported module counts as passed.
    r.modules_passed = hashes.module_count;
    r.modules_failed = 0;
  }

  // Unexpected and missing modules do not affect validity; only failed modules and the total do.
  r.valid = r.modules_failed == 0 && r.total_hash_valid;
  if (counted && r.valid) ++run.checks_passed;
  if (!r.valid) {
    if (!r.total_hash_valid) run.errors.push_back("Python total_hash mismatch");
    if (r.modules_failed > 0) run.errors.push_back(fmt::format("Python module integrity: {} modules failed", r.modules_failed));
    // The error text names the module failures when there are any, else the total mismatch.
    r.error = r.modules_failed > 0 ? fmt::format("{} modules failed hash verification", r.modules_failed)
                                   : std::string("Total hash mismatch");
  }
  KLOG_INFO(kT, "VERIFY STEP 5/6 COMPLETE: {} ({}/{} modules passed)", r.valid ? "OK" : "FAILED", r.modules_passed,
            r.modules_checked);
  return check;
}

PythonStep run_python_step(const FullAttestationRequest& request, const BuildRecord* record, FullAttestationResult& run) {
  PythonStep step;
  step.choice = choose_python_hashes(request);
  // Without chosen hashes the step is skipped: nothing is counted and run.python_integrity is left
  // as it was.
  if (!step.choice.chosen) {
    KLOG_INFO(kT, "VERIFY STEP 5/6 COMPLETE: SKIP ({})", step.choice.skip_reason);
    return step;
  }
  step.check = check_python_hashes(step.choice.chosen->hashes, record, request, run);
  run.python_integrity = step.check->result;
  return step;
}

}  // namespace kavro::core
