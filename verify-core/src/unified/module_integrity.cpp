// The module check: every registered file classed by three digests.
#include <fcntl.h>

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "kavro/common/files.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/common/unique_fd.hpp"
#include "kavro/core/file_hashing.hpp"
#include "kavro/core/file_integrity/file_checks.hpp"
#include "kavro/core/parallel_jobs.hpp"
#include "kavro/core/unified/module_checks.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kT = kUnifiedTarget;
constexpr std::string_view kSha256Prefix = "sha256:";

// Registry digests may carry a "sha256:" label, which is stripped so "sha256:ab12" compares as
// "ab12". A digest without the label is returned as it is.
std::string registry_digest(const std::string& listed) {
  if (listed.starts_with(kSha256Prefix)) return listed.substr(kSha256Prefix.size());
  return listed;
}

// True only when tail is a whole trailing part of path preceded by a slash: "pkg/a.py" with tail
// "a.py" matches, "pkga.py" does not. Equal strings never match because path must be strictly
// longer, and an empty tail matches any path ending in '/'.
bool ends_with_component(std::string_view path, std::string_view tail) {
  return path.size() > tail.size() && path.ends_with(tail) && path[path.size() - tail.size() - 1] == '/';
}

// Disk digests of the registered paths, computed on every core. The agent root is trusted as a
// whole, links inside it included (a release directory linked into place is the agent's own
// code); nothing that a path or a link leads to outside the root is ever opened, and only
// regular files are read.
std::vector<std::optional<std::string>> disk_digests(const std::vector<const std::string*>& paths,
                                                     const std::optional<std::string>& agent_root) {
  // One slot per registered path, in the same order; with no agent root every slot stays empty and
  // the caller relies on agent digests alone.
  std::vector<std::optional<std::string>> out(paths.size());
  if (!agent_root) return out;
  // Normalizing and the containment test run here, before the parallel part, so the workers only
  // read these vectors.
  std::vector<std::string> normalized(paths.size());
  std::vector<bool> readable(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    normalized[i] = normalize_module_path(*paths[i]);
    // A path that fails the containment test is never opened and always gets a warning below.
    readable[i] = is_contained_manifest_path(normalized[i]);
  }
  // Each worker writes only slot i of refused and of out, so the parallel run shares no written
  // slot.
  std::vector<std::error_code> refused(paths.size());
  // A root text holding a NUL names no directory; opening it would open the part before the NUL.
  const UniqueFd root(path_holds_nul(*agent_root) ? -1
                                                  : ::open(agent_root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // When the root cannot be opened, no file is read and nothing is refused, so only paths failing
  // containment get a warning.
  if (root.get() >= 0) {
    detail::run_on_all_cores(paths.size(), [&](std::size_t i) {
      if (!readable[i]) return;
      // Opened relative to the root descriptor; the error code kept on failure decides below
      // whether the path is logged.
      auto fd = open_regular_file_inside(root.get(), normalized[i].c_str());
      if (!fd) {
        refused[i] = fd.error();
        return;
      }
      // A hashing failure leaves the slot empty, which the caller treats like an absent file, and
      // no warning is written.
      if (auto hex = hash_fd_hex(fd->get())) out[i] = std::move(*hex);
    });
  }
  // Leaving the root, or naming something other than a regular file, is worth a line; a file
  // that is simply absent or unreadable is not.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::error_code& e = refused[i];
    if (!readable[i] || e == std::errc::cross_device_link || e == std::errc::invalid_argument ||
        e == std::errc::is_a_directory) {
      KLOG_WARN(kT, "run_module_integrity: registry path {} does not name a file inside the agent root; not read",
                log::debug_quote(*paths[i]));
    }
  }
  return out;
}

// The agent's paths with their normalized forms, computed once for all lookups.
struct AgentPath {
  // Points at a key in the caller's agent map, so it is valid only while that map lives unchanged.
  const std::string* path;
  std::string normalized;
  // Points at the value of the same map entry; this is what a match returns.
  const std::string* digest;
};

// The agent's digest for registered path p, trying the exact normalized path, the exact path,
// then the first agent path (in byte order) that ends in "/" + the normalized path or
// normalizes to it.
const std::string* find_agent_digest(const std::map<std::string, std::string>& agent,
                                     const std::vector<AgentPath>& in_order, const std::string& p,
                                     const std::string& n) {
  // The two map lookups come first and only when both fail is every agent path scanned. Example:
  // registered "./kavro_engine/a.py" normalizes to "kavro_engine/a.py", misses both lookups, and
  // matches agent key "/srv/x/kavro_engine/a.py" by its trailing component.
  if (auto it = agent.find(n); it != agent.end()) return &it->second;
  if (auto it = agent.find(p); it != agent.end()) return &it->second;
  for (const AgentPath& k : in_order) {
    if (ends_with_component(*k.path, n) || k.normalized == n) return k.digest;
  }
  // No agent entry: the registered path then counts as disk-only or missing.
  return nullptr;
}

}  // namespace

// Strips every leading "./" and then every leading '/', in that order: "././/x" becomes "x", but
// "/./x" becomes "./x" because the "./" loop has already ended. Inner "./", ".." and repeated
// slashes are kept.
std::string normalize_module_path(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

ModuleIntegrityResult run_module_integrity(const BuildRecord& record, const std::optional<std::string>& agent_root,
                                           const std::map<std::string, std::string>* agent_hashes) {
  const FileDigestMap& listed = record.file_manifest_json.files();
  std::vector<const std::string*> paths;
  paths.reserve(listed.size());
  // The pointers and disk digests follow the map's iteration order, which the classification loop
  // repeats, so disk[i] belongs to the i-th listed path.
  for (const auto& [p, digest] : listed) paths.push_back(&p);
  std::vector<std::optional<std::string>> disk = disk_digests(paths, agent_root);

  std::vector<AgentPath> agent_paths;
  if (agent_hashes) {
    agent_paths.reserve(agent_hashes->size());
    // Normalized once here instead of on every lookup in find_agent_digest and in the unexpected
    // scan.
    for (const auto& [k, digest] : *agent_hashes) agent_paths.push_back({&k, normalize_module_path(k), &digest});
  }

  ModuleIntegrityResult r;
  // Normalized registered paths that found an agent digest; agent entries whose normalized form is
  // here are skipped in the unexpected scan.
  std::set<std::string> matched;
  std::size_t i = 0;
  for (const auto& [p, listed_digest] : listed) {
    const std::string reg = registry_digest(listed_digest);
    const std::optional<std::string>& d = disk[i++];
    const std::string n = normalize_module_path(p);
    const std::string* a = nullptr;
    if (agent_hashes) {
      a = find_agent_digest(*agent_hashes, agent_paths, p, n);
      if (a) matched.insert(n);
    }
    // No digest at all is missing; a single digest gives verified or a registry mismatch naming
    // its side; two disagreeing digests are a disk/agent mismatch; two agreeing ones are
    // cross-validated or a registry mismatch labelled "both".
    if (!d && !a) {
      r.missing.push_back(p);
    } else if (!d) {
      if (*a == reg) r.agent_verified.push_back(p);
      else r.registry_mismatch[p] = RegistryMismatch{std::nullopt, *a, reg, "agent"};
    } else if (!a) {
      if (*d == reg) r.filesystem_verified.push_back(p);
      else r.registry_mismatch[p] = RegistryMismatch{*d, std::nullopt, reg, "disk"};
    } else if (*a != *d) {
      // Names the side that still equals the registry: disk "aa", agent "bb", registry "aa" gives
      // "disk"; the entry counts as a failure even then.
      const char* which = *d == reg ? "disk" : *a == reg ? "agent" : "neither";
      r.disk_agent_mismatch[p] = DiskAgentMismatch{*d, *a, reg, which};
    } else if (*d == reg) {
      r.cross_validated.push_back(p);
    } else {
      r.registry_mismatch[p] = RegistryMismatch{*d, *a, reg, "both"};
    }
  }

  // The unexpected scan only runs when the agent sent digests.
  if (!agent_paths.empty()) {
    std::vector<std::string> registered_normalized;
    registered_normalized.reserve(paths.size());
    for (const std::string* q : paths) registered_normalized.push_back(normalize_module_path(*q));
    // An agent entry is expected when matched above, equal to a registered normalized path, or a
    // trailing component of a registered path; each entry scans every registered path.
    for (const AgentPath& k : agent_paths) {
      if (matched.contains(k.normalized)) continue;
      bool expected = false;
      for (std::size_t j = 0; j < paths.size() && !expected; ++j) {
        expected = registered_normalized[j] == k.normalized || ends_with_component(*paths[j], k.normalized);
      }
      if (!expected) r.unexpected.push_back(*k.path);
    }
  }

  // Missing files are counted apart from failures, so 10 listed, 2 missing and no mismatch still
  // gives a valid result.
  const std::uint64_t verified = r.filesystem_verified.size() + r.agent_verified.size() + r.cross_validated.size();
  const std::uint64_t failed = r.disk_agent_mismatch.size() + r.registry_mismatch.size();
  KLOG_INFO(kT, "run_module_integrity (pre-fetched): verified={}, failed={}, missing={}", verified, failed,
            r.missing.size());
  r.valid = failed == 0;
  r.manifest_file_count = listed.size();
  r.summary = ModuleIntegritySummary{listed.size(), verified, failed, r.missing.size(), 0, r.cross_validated.size()};
  r.manifest_version = record.version;
  if (!r.valid) r.error = fmt::format("{} files failed integrity check", failed);
  return r;
}

Result<ModuleIntegrityResult, VerifyError> run_module_step(const BuildRecord* record,
                                                           const FullAttestationRequest& request) {
  // Without a build record the step returns an error and no file is checked.
  if (!record) {
    const VerifyError e = VerifyError::https_error("No build record available (pre-fetch failed)");
    KLOG_WARN(kT, "VERIFY STEP 3/6 COMPLETE: FAILED ({})", e.to_string());
    return make_err(e);
  }
  // Agent digests come only from python_hashes in the request; without them classification uses
  // disk digests alone.
  const auto* agent = request.python_hashes ? &request.python_hashes->module_hashes : nullptr;
  KLOG_INFO(kT, "run_module_integrity (pre-fetched): version={}, files={}, agent_hashes={}", record->version,
            record->file_manifest_json.files().size(), agent ? agent->size() : 0);
  ModuleIntegrityResult r = run_module_integrity(*record, request.agent_root, agent);
  KLOG_INFO(kT, "VERIFY STEP 3/6 COMPLETE: {} ({}/{} verified)", r.valid ? "OK" : "FAILED", r.summary.verified,
            r.manifest_file_count);
  return r;
}

// A failed step only adds an error line and is not counted; a completed one counts one check,
// passes when valid, and adds one line per kind of mismatch, none for missing files.
void record_module_step(Result<ModuleIntegrityResult, VerifyError> outcome, FullAttestationResult& run) {
  if (!outcome) {
    run.errors.push_back("Module integrity error: " + outcome.error().to_string());
    return;
  }
  ModuleIntegrityResult& r = *outcome;
  ++run.checks_total;
  if (r.valid) ++run.checks_passed;
  if (!r.disk_agent_mismatch.empty()) {
    run.errors.push_back(fmt::format("Module integrity: {} disk/agent mismatches", r.disk_agent_mismatch.size()));
  }
  if (!r.registry_mismatch.empty()) {
    run.errors.push_back(fmt::format("Module integrity: {} registry mismatches", r.registry_mismatch.size()));
  }
  run.module_integrity = std::move(r);
}

}  // namespace kavro::core
