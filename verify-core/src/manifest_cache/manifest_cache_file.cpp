// The cache file on disk: where it lives, how it is written and how it is read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "kavro/common/files.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/common/unique_fd.hpp"
#include "kavro/core/config.hpp"
#include "kavro/core/manifest_cache/signed_manifest_cache.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kT = kManifestCacheTarget;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// The fallback lies in a directory every local user can write to, so another user could have
// made the name first: as a link to somewhere the agent can write, or as a directory of
// theirs. Only a real directory of this user is used, and it is kept private.
Result<void, ManifestCacheIoError> prepare_shared_temp_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return make_err(ManifestCacheIoError::os(ec));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_err(ManifestCacheIoError::os(errno_code(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_err(ManifestCacheIoError::os(errno_code(errno)));
  if (S_ISLNK(st.st_mode)) {
    return make_err(ManifestCacheIoError{errno_code(ELOOP),
                                         fmt::format("Refusing cache directory {}: it is a symbolic link",
                                                     path_text(dir))});
  }
  if (!S_ISDIR(st.st_mode)) return make_err(ManifestCacheIoError::os(errno_code(ENOTDIR)));
  if (st.st_uid != ::geteuid()) {
    return make_err(ManifestCacheIoError{errno_code(EPERM),
                                         fmt::format("Refusing cache directory {}: it is owned by another user (uid {})",
                                                     path_text(dir), st.st_uid)});
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return make_err(ManifestCacheIoError::os(errno_code(errno)));
  }
  return {};
}

Result<void, ManifestCacheIoError> prepare_dir(const fs::path& dir) {
  if (dir == manifest_cache_temp_dir()) return prepare_shared_temp_dir(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the umask, like mkdir -p
  if (ec) return make_err(ManifestCacheIoError::os(ec));
  return {};
}

// The process's file-creation mask as the kernel reports it. The temporary file gets its mode
// set exactly, so the mask is applied here: the cache file is created 0666 less the umask, no
// wider than the host asked for. When the mask cannot be read the file is kept private.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6) return static_cast<mode_t>(mask & 0777);
  }
  return 077;
}

// Reads the whole cache file. A FIFO or device in its place is refused instead of waited on.
Result<std::string, std::error_code> read_cache_file(const fs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return make_err(opened.error());
  const UniqueFd fd = std::move(opened).value();
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(errno_code(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

ManifestCacheIoError ManifestCacheIoError::os(std::error_code ec) { return {ec, os_error_text(ec)}; }

ManifestCacheIoError ManifestCacheIoError::invalid_data(std::string text) {
  return {std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

void write_manifest_cache_json(const SignedManifestCache& cache, std::string& out) {
  json::Writer w(out, json::Layout::Pretty);
  json::write(w, cache);
}

std::string manifest_cache_compact_json(const SignedManifestCache& cache) { return json::to_json(cache); }

Result<SignedManifestCache, json::Error> deserialize_signed_manifest_cache(std::string_view json_text) {
  return json::from_json<SignedManifestCache>(json_text);
}

fs::path manifest_cache_temp_dir() {
  // TMPDIR counts whenever it is set, even when empty (then the directory is relative).
  const char* tmp = std::getenv("TMPDIR");
  return join_setting_path(tmp ? tmp : "/tmp", "kavro-verify-cache");
}

fs::path resolve_manifest_cache_dir() {
  const VerificationConfig config = default_config();
  return config.cache_dir ? *config.cache_dir : manifest_cache_temp_dir();
}

Result<void, ManifestCacheIoError> save_signed_manifest_cache(const SignedManifestCache& cache, const fs::path& dir) {
  if (cache.signature.empty()) {
    return make_err(ManifestCacheIoError::invalid_data("Cannot save unsigned manifest cache"));
  }
  if (auto ready = prepare_dir(dir); !ready) return make_err(std::move(ready).error());
  const fs::path target = dir / kManifestCacheFileName;
  std::string body;
  write_manifest_cache_json(cache, body);
  // The temporary file is created exclusively and without following links, then renamed over
  // the target: a link planted under the target's name is replaced, never written through.
  if (auto written = write_file_atomic(target, as_bytes(body), 0666 & ~process_umask()); !written) {
    return make_err(ManifestCacheIoError::os(written.error()));
  }
  KLOG_EVENT(log::Level::Info, kT, "Saved signed manifest cache", log::Field{"path", log::display(path_text(target))},
             log::Field{"version", log::display(cache.verify_version)},
             log::Field{"target", log::display(cache.target)},
             log::Field{"binaries", log::num(cache.binary_manifest.binaries.size())},
             log::Field{"functions", log::num(cache.function_manifest ? cache.function_manifest->functions.size() : 0)});
  return {};
}

Result<SignedManifestCache, ManifestCacheLoadError> load_verified_manifest_cache(
    const fs::path& dir, std::span<const std::uint8_t> public_key) {
  using Kind = ManifestCacheLoadError::Kind;
  const fs::path path = dir / kManifestCacheFileName;
  auto text = read_cache_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return make_err(ManifestCacheLoadError{Kind::NotFound, {}});
    return make_err(ManifestCacheLoadError{Kind::Io, os_error_text(text.error())});
  }
  if (!is_valid_utf8(*text)) {
    return make_err(ManifestCacheLoadError{Kind::Io, "stream did not contain valid UTF-8"});
  }
  auto parsed = deserialize_signed_manifest_cache(*text);
  if (!parsed) return make_err(ManifestCacheLoadError{Kind::Io, parsed.error().to_string()});
  SignedManifestCache cache = std::move(*parsed);

  KLOG_EVENT(log::Level::Debug, kT, "Loaded manifest cache (signature not yet verified)",
             log::Field{"path", log::display(path_text(path))}, log::Field{"version", log::display(cache.verify_version)},
             log::Field{"target", log::display(cache.target)}, log::Field{"cached_at", log::num(cache.cached_at)});
  if (cache.verify_version != kManifestCacheVersion) {
    KLOG_WARN(kT, "Manifest cache version mismatch: cached={}, current={}", cache.verify_version,
              kManifestCacheVersion);
    return make_err(ManifestCacheLoadError{Kind::VersionMismatch, cache.verify_version});
  }
  if (cache.target != kManifestCacheBuildTarget) {
    KLOG_WARN(kT, "Manifest cache target mismatch: cached={}, current={}", cache.target, kManifestCacheBuildTarget);
    return make_err(ManifestCacheLoadError{Kind::TargetMismatch, cache.target});
  }
  if (!verify_manifest_cache(cache, public_key)) {
    KLOG_ERROR(kT, "Manifest cache signature verification FAILED - possible tampering");
    return make_err(ManifestCacheLoadError{Kind::SignatureInvalid, {}});
  }
  KLOG_EVENT(log::Level::Info, kT, "Loaded verified manifest cache for offline L1",
             log::Field{"cached_at", log::num(cache.cached_at)},
             log::Field{"verify_version", log::display(cache.verify_version)},
             log::Field{"target", log::display(cache.target)},
             log::Field{"binaries", log::num(cache.binary_manifest.binaries.size())});
  return cache;
}

}  // namespace kavro::core
