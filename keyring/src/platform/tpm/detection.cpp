/*
 * Finds TPM device nodes, sysfs identification text and the per-user data directory, with each
 * fixed system path passed through rooted so tests can redirect it under a chosen root. detect_tpm
 * reports no TPM when neither node's metadata can be read. It reports a discrete TPM when the
 * sysfs text names one of a fixed list of vendors, and a firmware TPM otherwise. default_data_dir
 * prefers KAVRO_DATA_DIR, then the XDG or home-based data directory, then the current directory.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "kavro/common/files.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/process_state.hpp"
#include "kavro/keyring/platform.hpp"

namespace kavro::keyring {
namespace {

constexpr std::string_view kTarget = "kavro_keyring::platform::tpm::detection";

constinit ProcessLock g_root_mutex{AcrossFork::Hold};
std::filesystem::path g_root;  // empty in production

// Re-roots an absolute path: with root /tmp/r, "/dev/tpm0" becomes /tmp/r/dev/tpm0. relative_path
// drops the leading slash, so operator/ keeps the root instead of replacing it.
std::filesystem::path rooted(std::string_view absolute) {
  std::lock_guard lock(g_root_mutex);
  if (g_root.empty()) return std::filesystem::path(absolute);
  return g_root / std::filesystem::path(absolute).relative_path();
}

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Returns nullopt both when the file cannot be read and when its bytes are not valid UTF-8, so
// callers cannot tell the two apart.
std::optional<std::string> read_utf8_file(const std::filesystem::path& p) {
  auto bytes = read_file(p);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Strips leading and trailing whitespace; an all-space string becomes empty. The unsigned char
// parameter keeps isspace defined for bytes above 0x7F.
std::string trim(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// A variable whose value is not valid UTF-8 is treated as unset.
const char* env_utf8(const char* name) {
  const char* v = std::getenv(name);
  return v && is_valid_utf8(v) ? v : nullptr;
}

}  // namespace

namespace testing {
void set_platform_root(std::filesystem::path root) {
  std::lock_guard lock(g_root_mutex);
  g_root = std::move(root);
}
}  // namespace testing

std::filesystem::path tpm_device_path(const char* node) { return rooted(node); }

std::optional<std::filesystem::path> user_data_dir() {
  // Any absolute value serves, whatever its bytes: only KAVRO_DATA_DIR must be UTF-8 to count.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  // HOME is used only when it is non-empty; otherwise the password database is asked. If the entry
  // does not fit the fixed buffer, getpwuid_r fails and home stays empty.
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
      home = result->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  // For example, HOME=/home/u yields /home/u/.local/share.
  return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path default_data_dir() {
  if (const char* dir = env_utf8("KAVRO_DATA_DIR")) return std::filesystem::path(dir);
  // For example, XDG_DATA_HOME=/data gives /data/kavro-verify, while KAVRO_DATA_DIR is used as it
  // is, without the suffix.
  if (auto data = user_data_dir()) return *data / "kavro-verify";
  return std::filesystem::path(".");
}

PlatformCapabilities is_tpm_device_present() {
  // Either node counts. No vendor check is made here, so a present TPM is always reported as
  // firmware.
  const bool present = metadata_readable(rooted("/dev/tpm0")) || metadata_readable(rooted("/dev/tpmrm0"));
  return {present, present ? HardwareType::TpmFirmware : HardwareType::SoftwareOnly};
}

std::optional<std::string> read_tpm_sysfs_info() {
  if (auto d = read_utf8_file(rooted("/sys/class/tpm/tpm0/device/description"))) return trim(*d);
  // The description file wins; the major version file is the fallback, so a file holding "2\n"
  // yields "TPM 2".
  if (auto v = read_utf8_file(rooted("/sys/class/tpm/tpm0/tpm_version_major"))) return "TPM " + trim(*v);
  return std::nullopt;
}

TpmDetection detect_tpm() {
  const bool tpm0 = metadata_readable(rooted("/dev/tpm0"));
  const bool tpmrm0 = metadata_readable(rooted("/dev/tpmrm0"));
  if (!tpm0 && !tpmrm0) {
    KLOG_DEBUG(kTarget, "TPM: no device nodes found (/dev/tpm0, /dev/tpmrm0)");
    return {};
  }
  KLOG_EVENT(log::Level::Info, kTarget, "TPM: device nodes detected", log::Field{"tpm0", log::num(tpm0)},
             log::Field{"tpmrm0", log::num(tpmrm0)});
  if (auto info = read_tpm_sysfs_info()) {
    std::string lower = *info;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Case-insensitive substring match; the first vendor found makes the result discrete.
    for (const char* vendor : {"infineon", "stmicro", "nuvoton", "atmel"}) {
      if (lower.find(vendor) != std::string::npos) {
        KLOG_INFO(kTarget, "TPM: detected discrete TPM ({})", trim(*info));
        return {true, true};
      }
    }
  }
  KLOG_DEBUG(kTarget, "TPM: assuming firmware TPM (conservative default)");
  // A TPM is present, but no known vendor was found, so it is reported as not discrete.
  return {true, false};
}

}  // namespace kavro::keyring
