// Shared by the file-integrity tests: agent trees on disk, manifests that match them, and a
// capture of the log lines the checks write.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/common/log.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/file_integrity/file_records.hpp"
#include "log_recorder.hpp"
#include "test_support.hpp"

namespace kavro::test {

using RecordedEvent = LoggedEvent;

// Messages logged at `level` that start with `prefix`, in logging order.
inline std::vector<std::string> logged(log::Level level, std::string_view prefix = {}) {
  std::vector<std::string> out;
  for (const auto& e : LogRecorder::events()) {
    if (e.level == level && std::string_view(e.message).starts_with(prefix)) out.push_back(e.message);
  }
  return out;
}

inline std::string manifest_hash_of(const core::FileDigestMap& files) {
  std::string concatenated;
  for (const auto& [path, digest] : files) concatenated += digest;
  return core::sha256_hex(concatenated);
}

// Writes files (relative path to content) under `root` and returns the manifest that matches them.
inline core::FileManifest write_tree(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
  core::FileManifest m;
  m.version = "1.0.0";
  m.generated_at = "2026-01-01T00:00:00Z";
  for (const auto& [rel, content] : files) {
    const auto path = root / rel;
    std::filesystem::create_directories(path.parent_path());
    write_text(path, content);
    m.files[rel] = core::sha256_hex(content);
  }
  m.manifest_hash = manifest_hash_of(m.files);
  return m;
}

inline void reseal(core::FileManifest& m) { m.manifest_hash = manifest_hash_of(m.files); }

// Runs `body` without the power to bypass permission bits: in a child that drops to the
// unprivileged "nobody" ids when this process is root, in-process otherwise. Returns the
// body's verdict (false also when the child could not drop privileges).
inline bool run_unprivileged(const std::function<bool()>& body) {
  if (::geteuid() != 0) return body();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kavro::test
