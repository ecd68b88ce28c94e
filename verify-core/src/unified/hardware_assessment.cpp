#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "kavro/common/files.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/process_state.hpp"
#include "kavro/core/unified/hardware_info.hpp"

namespace kavro::core {
namespace {

constinit ProcessLock g_root_mutex{AcrossFork::Hold};
std::filesystem::path g_root;  // empty outside tests

std::filesystem::path rooted(std::string_view absolute) {
  std::lock_guard lock(g_root_mutex);
  if (g_root.empty()) return std::filesystem::path(absolute);
  return g_root / std::filesystem::path(absolute).relative_path();
}

// /proc/cpuinfo of a large machine is a few hundred KiB; DMI texts are a line. Anything beyond
// this is not the file we mean to read.
constexpr std::size_t kMaxSystemFileBytes = 8u << 20;

// The whole text of a regular file, or nullopt when it is none, cannot be read, is too large
// or is not UTF-8. procfs and sysfs report no size up front, so the cap is checked while reading.
std::optional<std::string> read_system_text(std::string_view absolute) {
  auto fd = open_regular_file(rooted(absolute));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxSystemFileBytes) return std::nullopt;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (contains(haystack, n)) return true;
  }
  return false;
}

// The Unicode lower-case mapping, as far as substring tests with ASCII needles can tell it
// apart: ASCII letters, KELVIN SIGN (U+212A) to "k", and LATIN CAPITAL LETTER I WITH DOT ABOVE
// (U+0130) to "i" and COMBINING DOT ABOVE. Every other character maps to non-ASCII bytes
// either way, so it is kept as it is.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kQualcommFixedLevel = "2026-03-01";
constexpr std::string_view kMinimumPatchLevel = "2025-09-01";

}  // namespace

namespace testing {
void set_hardware_root(std::filesystem::path root) {
  std::lock_guard lock(g_root_mutex);
  g_root = std::move(root);
}
}  // namespace testing

const SocAdvisory& mediatek_boot_rom_advisory() {
  static constinit ProcessValue<const SocAdvisory> advisory;
  return advisory.get([] {
    return SocAdvisory{"CVE-2026-20435", "MediaTek Boot ROM EMFI vulnerability",
                       "Physical access can extract Keystore keys in <45 seconds", false, std::nullopt};
  });
}

const SocAdvisory& qualcomm_security_component_advisory() {
  static constinit ProcessValue<const SocAdvisory> advisory;
  return advisory.get([] {
    return SocAdvisory{"CVE-2026-21385", "Qualcomm Security Component vulnerability",
                       "Under limited targeted exploitation (CISA KEV)", true, std::string(kQualcommFixedLevel)};
  });
}

std::optional<std::string> degradation_text(const HardwareLimitation& limitation) {
  struct Text {
    std::optional<std::string> operator()(const Emulator&) const {
      return "Running in emulator - no hardware security";
    }
    std::optional<std::string> operator()(const VulnerableSoC& v) const {
      return v.manufacturer + " SoC affected by " + v.advisory.cve + " - " + v.advisory.impact;
    }
    std::optional<std::string> operator()(const WeakTEE& w) const { return "TEE security weakness: " + w.reason; }
    std::optional<std::string> operator()(const RootedDevice&) const {
      return "Device is rooted - hardware security bypassed";
    }
    std::optional<std::string> operator()(const UnlockedBootloader&) const {
      return "Bootloader unlocked - secure boot compromised";
    }
    std::optional<std::string> operator()(const OutdatedPatchLevel&) const { return std::nullopt; }
  };
  return std::visit(Text{}, limitation);
}

bool detect_virtual_machine() {
  for (const char* file :
       {"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/sys_vendor", "/sys/class/dmi/id/board_vendor"}) {
    const auto text = read_system_text(file);
    if (text && contains_any(*text, {"VMware", "VirtualBox", "QEMU", "KVM", "Xen", "Microsoft Corporation",
                                     "Parallels", "innotek GmbH"})) {
      return true;
    }
  }
  const auto cpuinfo = read_system_text("/proc/cpuinfo");
  return cpuinfo && contains(*cpuinfo, "hypervisor");
}

HardwareInfo assess_linux_host() {
  HardwareInfo info;
  info.is_emulator = detect_virtual_machine();
  apply_trust_degradation(info);
  return info;
}

void assess_android_device(HardwareInfo& info, const AndroidBuildProperties& p) {
  info.platform = "android";
  const std::string hardware = unicode_lower(p.hardware);
  const std::string board = unicode_lower(p.board);
  const std::string manufacturer = unicode_lower(p.manufacturer);

  if (contains(hardware, "mt") || contains(board, "mt") || contains(manufacturer, "mediatek")) {
    info.soc_manufacturer = "MediaTek";
    if (contains_any(hardware, {"mt6878", "mt6886", "mt6893", "mt6895", "mt6983", "mt6985"}) ||
        contains(board, "dimensity")) {
      info.tee_implementation = "Trustonic";
      info.limitations.emplace_back(VulnerableSoC{"MediaTek", mediatek_boot_rom_advisory()});
    }
  } else if (contains_any(hardware, {"qcom", "sm", "sdm"}) || contains(manufacturer, "qualcomm")) {
    info.soc_manufacturer = "Qualcomm";
    info.tee_implementation = "Qualcomm";
  } else if (contains(hardware, "exynos") || contains(manufacturer, "samsung")) {
    info.soc_manufacturer = "Samsung";
    info.tee_implementation = "Samsung Knox";
  } else if (contains(hardware, "tensor")) {
    info.soc_manufacturer = "Google";
    info.tee_implementation = "Titan M2";
  }

  info.soc_model = std::string(p.hardware) + " (" + std::string(p.board) + ")";
  info.security_patch_level = std::string(p.security_patch);

  const std::string fingerprint = unicode_lower(p.fingerprint);
  const std::string model = unicode_lower(p.model);
  if (contains_any(fingerprint, {"generic", "sdk", "emulator", "android sdk built for"}) ||
      contains_any(hardware, {"goldfish", "ranchu", "vbox"}) ||
      contains_any(model, {"sdk", "emulator", "android sdk"})) {
    info.is_emulator = true;
    info.is_suspicious_emulator = true;
  }
  if (info.is_suspicious_emulator) {
    bool present = false;
    for (const auto& l : info.limitations) present = present || std::holds_alternative<Emulator>(l);
    if (!present) info.limitations.emplace_back(Emulator{});
  }

  // Patch levels compare as byte strings: YYYY-MM-DD compares as a date, an empty level is
  // older than any, and a prefix is older than what it begins.
  const std::string_view level = p.security_patch;
  if (info.soc_manufacturer == "Qualcomm" && level < kQualcommFixedLevel) {
    info.limitations.emplace_back(VulnerableSoC{"Qualcomm", qualcomm_security_component_advisory()});
  }
  if (level < kMinimumPatchLevel) {
    info.limitations.emplace_back(OutdatedPatchLevel{std::string(level), std::string(kMinimumPatchLevel)});
  }
  apply_trust_degradation(info);
}

void apply_trust_degradation(HardwareInfo& info) {
  std::string reason;
  bool any = false;
  for (const auto& l : info.limitations) {
    if (auto text = degradation_text(l)) {
      if (any) reason += "; ";
      reason += *text;
      any = true;
    }
  }
  if (!any) return;
  info.hardware_trust_degraded = true;
  info.trust_degradation_reason = std::move(reason);
}

}  // namespace kavro::core
