// The full, spot and partial checks of the agent's files.
//
// Each check hashes the files it examines in parallel, then walks the outcomes in manifest
// path order to count, record and log them, so the result and the log read the same on
// every run whatever the thread timing.
#include "kavro/core/file_integrity/file_checks.hpp"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <random>

#include "kavro/common/hex.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/core/parallel_jobs.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kT = kFileIntegrityTarget;

using Entry = FileDigestMap::const_iterator;

// What the parallel phase learns about one entry.
struct Probe {
  bool contained = false;  // the manifest path may be opened at all
  bool exists = false;     // stat (following links) succeeded; filled by the partial check only
  std::string digest;      // set when hashing succeeded
  std::error_code error;   // set when hashing failed
};

// With std::filesystem, "/" replaces the root when relative is absolute, which is why only
// contained paths are ever opened.
fs::path file_path(const fs::path& root, const std::string& relative) { return root / relative; }

// Runs one job per entry across all cores. Each job writes only its own slot in probes, so no
// locking is needed and the result keeps the entries' order. With stat_first, a path that stat
// cannot see keeps exists false with no error set, and it is not hashed.
std::vector<Probe> probe_entries(const std::vector<Entry>& entries, const fs::path& root, bool stat_first) {
  std::vector<Probe> probes(entries.size());
  // A root text holding a NUL names no directory: nothing below it exists.
  const bool root_names_nothing = path_holds_nul(root.native());
  detail::run_on_all_cores(entries.size(), [&](std::size_t i) {
    Probe& p = probes[i];
    const std::string& relative = entries[i]->first;
    // An uncontained path is never touched on disk.
    p.contained = is_contained_manifest_path(relative);
    if (!p.contained) return;
    if (root_names_nothing) {
      // Every check then counts the entry as Missing: full and spot checks read this error, and
      // the partial check sees that exists is still false.
      p.error = std::make_error_code(std::errc::no_such_file_or_directory);
      return;
    }
    const fs::path path = file_path(root, relative);
    if (stat_first) {
      struct stat st {};
      // stat follows links, so a dangling link counts as absent.
      p.exists = ::stat(path.c_str(), &st) == 0;
      if (!p.exists) return;
    }
    auto digest = hash_file_hex(path);
    if (digest) p.digest = std::move(*digest);
    else p.error = digest.error();
  });
  return probes;
}

void warn_not_contained(std::string_view op, const std::string& relative) {
  KLOG_WARN(kT, "{}: manifest path {} is not a relative path inside the agent root; not opened", op,
            log::debug_quote(relative));
}

// Compares the hex texts exactly, in constant time.
bool digests_equal(const std::string& computed, const std::string& expected) {
  return constant_time_equal(as_bytes(computed), as_bytes(expected));
}

// Unreadable counts as failed, so files_failed covers both hash mismatches and read errors.
void record(FileCheckResult& r, const std::string& relative, FileCheckStatus status) {
  r.per_file_results.emplace(relative, status);
  switch (status) {
    case FileCheckStatus::Passed: ++r.files_passed; break;
    case FileCheckStatus::Failed:
    case FileCheckStatus::Unreadable: ++r.files_failed; break;
    case FileCheckStatus::Missing: ++r.files_missing; break;
  }
}

// Full and spot checks: not found is Missing, any other error Unreadable.
void examine(std::string_view op, const std::vector<Entry>& entries, const fs::path& root, FileCheckResult& r) {
  // No stat first, so absence shows up only as the hashing error.
  const std::vector<Probe> probes = probe_entries(entries, root, false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [relative, expected] = *entries[i];
    const Probe& p = probes[i];
    FileCheckStatus status;
    if (!p.contained) {
      warn_not_contained(op, relative);
      status = FileCheckStatus::Unreadable;
    } else if (p.error) {
      // Only not-found counts as Missing; every other error, such as a permission error, counts as
      // Unreadable.
      status = p.error == std::errc::no_such_file_or_directory ? FileCheckStatus::Missing : FileCheckStatus::Unreadable;
    } else {
      status = digests_equal(p.digest, expected) ? FileCheckStatus::Passed : FileCheckStatus::Failed;
    }
    record(r, relative, status);
  }
}

// Iterators are taken in map order, which is the path order the results are walked in.
std::vector<Entry> all_entries(const FileManifest& m) {
  std::vector<Entry> entries;
  entries.reserve(m.files.size());
  for (auto it = m.files.begin(); it != m.files.end(); ++it) entries.push_back(it);
  return entries;
}

// No file is examined, so only the total, the reason and the partial flag are set.
FileCheckResult failed_manifest_result(const FileManifest& m, bool partial) {
  FileCheckResult r;
  r.valid = false;
  r.total_files = m.files.size();
  r.failure_reason = "manifest";
  r.partial_check = partial;
  return r;
}

// Seeded from the operating system once per thread.
std::mt19937_64& thread_rng() {
  // Seeded with 256 bits from getrandom, retrying on EINTR; a short or failed read falls back to
  // random_device for all eight words.
  thread_local std::mt19937_64 rng = [] {
    std::array<std::uint32_t, 8> words{};
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    while (got < sizeof words) {
      const ssize_t n = ::getrandom(bytes + got, sizeof words - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (errno != EINTR) break;
    }
    if (got < sizeof words) {
      std::random_device rd;  // only when getrandom is unavailable
      for (auto& w : words) w = rd();
    }
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937_64(seq);
  }();
  return rng;
}

std::string listing_preview(const fs::path& dir) {
  // closedir runs on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {};
  std::string out = "[";
  int taken = 0;
  bool first = true;
  // At most five entries are taken; "." and ".." are skipped without counting.
  while (taken < 5) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno == 0) break;
      ++taken;  // an entry that could not be read counts among the five and is dropped
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++taken;
    if (!first) out += ", ";
    first = false;
    out += log::debug_quote(lossy_utf8(name));
  }
  out += "]";
  return out;
}

}  // namespace

// The manifest's own hash is checked first, so no file is opened for a manifest that fails it.
// Then every listed file is examined, then the root is scanned for files the manifest does not
// list.
FileCheckResult check_full(const FileManifest& manifest, const fs::path& agent_root) {
  KLOG_INFO(kT, "check_full: starting full check, agent_root={}, manifest_files={}", quoted_path(agent_root),
            manifest.files.size());
  if (!verify_manifest_integrity(manifest)) {
    KLOG_ERROR(kT, "check_full: manifest integrity verification FAILED");
    return failed_manifest_result(manifest, false);
  }
  KLOG_INFO(kT, "check_full: manifest integrity OK");

  FileCheckResult r;
  examine("check_full", all_entries(manifest), agent_root, r);
  find_unexpected_files(agent_root, agent_root, manifest.files, r.unexpected_files);

  const bool unexpected = !r.unexpected_files.empty();
  // Reason priority: modified, then missing, then unexpected. Unreadable files count as failed and
  // so report as modified.
  if (r.files_failed > 0) r.failure_reason = "modified";
  else if (r.files_missing > 0) r.failure_reason = "missing";
  else if (unexpected) r.failure_reason = "unexpected";
  r.valid = r.files_failed == 0 && r.files_missing == 0 && !unexpected;
  r.total_files = manifest.files.size();
  r.files_checked = manifest.files.size();
  // Passed plus failed, so it includes unreadable and uncontained entries but not missing ones.
  r.files_found = r.files_passed + r.files_failed;
  r.files_unexpected = r.unexpected_files.size();
  r.partial_check = false;
  return r;
}

// Checks a random subset of entries and does not scan for unexpected files.
FileCheckResult check_spot(const FileManifest& manifest, const fs::path& agent_root, std::uint64_t spot_check_count) {
  if (!verify_manifest_integrity(manifest)) return failed_manifest_result(manifest, false);

  const std::vector<Entry> entries = all_entries(manifest);
  // k is the smaller of the manifest size and the request. For example, 3 files with a count of 10
  // gives k = 3, so every file is checked, while a count of 0 checks nothing and yields a valid
  // result.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(entries.size(), spot_check_count));
  // Selection sampling: every set of k positions is equally likely.
  std::vector<Entry> chosen;
  chosen.reserve(k);
  // std::sample is stable for forward iterators, so the chosen entries keep path order.
  std::sample(entries.begin(), entries.end(), std::back_inserter(chosen), k, thread_rng());

  FileCheckResult r;
  examine("check_spot", chosen, agent_root, r);
  if (r.files_failed > 0) r.failure_reason = "modified";
  else if (r.files_missing > 0) r.failure_reason = "missing";
  r.valid = r.files_failed == 0 && r.files_missing == 0;
  r.total_files = entries.size();
  r.files_checked = k;
  r.files_found = r.files_passed + r.files_failed;
  r.files_unexpected = 0;
  r.partial_check = false;
  return r;
}

// A partial check tolerates files absent on disk: they are recorded as Missing but never make the
// result invalid, while modified, unreadable, uncontained or unexpected files do.
FileCheckResult check_available(const FileManifest& manifest, const fs::path& agent_root) {
  KLOG_INFO(kT,
            "check_available: === STARTING PARTIAL FILE CHECK ===\n  agent_root={}\n  manifest_files={}\n  "
            "manifest_hash='{}'",
            quoted_path(agent_root), manifest.files.size(), manifest.manifest_hash);
  struct stat root_st {};
  // Only logged; a missing root does not stop the check, and all its files then come out Missing.
  if (path_holds_nul(agent_root.native()) || ::stat(agent_root.c_str(), &root_st) != 0) {
    KLOG_ERROR(kT, "check_available: agent_root does NOT exist: {}", quoted_path(agent_root));
  } else {
    KLOG_INFO(kT, "check_available: agent_root exists: {}", quoted_path(agent_root));
    // The directory is listed only when the message would actually be logged.
    if (log::enabled(log::Level::Info, kT)) {
      const std::string preview = listing_preview(agent_root);
      if (!preview.empty()) KLOG_INFO(kT, "check_available: agent_root contains (first 5): {}", preview);
    }
  }
  KLOG_INFO(kT, "check_available: verifying manifest integrity...");
  if (!verify_manifest_integrity(manifest)) {
    KLOG_ERROR(kT,
               "check_available: MANIFEST INTEGRITY FAILED - returning files_checked=0\n  This means the hash of "
               "concatenated file hashes doesn't match manifest_hash.\n  Check if registry stores a different hash "
               "format.");
    return failed_manifest_result(manifest, true);
  }
  KLOG_INFO(kT, "check_available: manifest integrity PASSED, now checking files...");

  const std::vector<Entry> entries = all_entries(manifest);
  const std::vector<Probe> probes = probe_entries(entries, agent_root, true);
  FileCheckResult r;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [relative, expected] = *entries[i];
    const Probe& p = probes[i];
    if (i < 3) {
      KLOG_INFO(kT, "check_available: sample path #{}: relative={}, full={}, exists={}", i + 1,
                log::debug_quote(relative), quoted_path(file_path(agent_root, relative)), p.exists);
    }
    // Uncontained entries count as checked and failed, so unlike missing files they make the
    // partial result invalid.
    if (!p.contained) {
      warn_not_contained("check_available", relative);
      ++r.files_checked;
      record(r, relative, FileCheckStatus::Unreadable);
      continue;
    }
    // Missing files are neither checked nor failed, so they leave valid untouched.
    if (!p.exists) {
      record(r, relative, FileCheckStatus::Missing);
      continue;
    }
    ++r.files_checked;
    if (p.error) {
      record(r, relative, FileCheckStatus::Unreadable);
    } else if (digests_equal(p.digest, expected)) {
      record(r, relative, FileCheckStatus::Passed);
    } else {
      record(r, relative, FileCheckStatus::Failed);
      KLOG_WARN(kT, "check_available: hash mismatch for {}", log::debug_quote(relative));
    }
  }
  find_unexpected_files(agent_root, agent_root, manifest.files, r.unexpected_files);

  const bool unexpected = !r.unexpected_files.empty();
  // files_missing is ignored here, unlike in the full and spot checks.
  r.valid = r.files_failed == 0 && !unexpected;
  if (r.files_failed > 0) r.failure_reason = "modified";
  else if (unexpected) r.failure_reason = "unexpected";
  KLOG_INFO(kT, "check_available: complete - found={}, missing={}, passed={}, failed={}, unexpected={}, valid={}",
            r.files_checked, r.files_missing, r.files_passed, r.files_failed, r.unexpected_files.size(), r.valid);
  r.total_files = manifest.files.size();
  // Equal to files_checked: existing files plus uncontained entries.
  r.files_found = r.files_checked;
  r.files_unexpected = r.unexpected_files.size();
  r.partial_check = true;
  return r;
}

}  // namespace kavro::core
