// How far the hardware under the library can be trusted: whether a Linux host is a virtual
// machine, and for an Android device its system-on-chip, TEE, emulator markers, a known SoC
// vulnerability and the age of its security patch level, condensed into a degradation verdict.
// Nothing here keeps state; any number of threads may assess at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro::core {

// A known vulnerability of an SoC family.
struct SocAdvisory {
  std::string cve;
  std::string title;
  std::string impact;
  bool software_patchable = false;  // a security patch fixes it
  std::optional<std::string> min_patch_level;

  bool operator==(const SocAdvisory&) const = default;
};

// The built-in advisories.
const SocAdvisory& mediatek_boot_rom_advisory();
const SocAdvisory& qualcomm_security_component_advisory();

// One finding, in the variants' declaration order.
struct Emulator {
  bool operator==(const Emulator&) const = default;
};
struct VulnerableSoC {
  std::string manufacturer;
  SocAdvisory advisory;
  bool operator==(const VulnerableSoC&) const = default;
};
struct WeakTEE {
  std::string reason;
  bool operator==(const WeakTEE&) const = default;
};
struct RootedDevice {
  bool operator==(const RootedDevice&) const = default;
};
struct UnlockedBootloader {
  bool operator==(const UnlockedBootloader&) const = default;
};
struct OutdatedPatchLevel {
  std::string current;
  std::string minimum_required;
  bool operator==(const OutdatedPatchLevel&) const = default;
};
using HardwareLimitation =
    std::variant<Emulator, VulnerableSoC, WeakTEE, RootedDevice, UnlockedBootloader, OutdatedPatchLevel>;

// Why a finding degrades trust; nullopt for an outdated patch level, which does not.
std::optional<std::string> degradation_text(const HardwareLimitation& limitation);

struct HardwareInfo {
  std::string platform = "linux";
  std::optional<std::string> soc_manufacturer;
  std::optional<std::string> soc_model;
  std::optional<std::string> security_patch_level;
  bool is_emulator = false;  // a virtual machine, or Android emulator markers
  bool is_suspicious_emulator = false;  // Android emulator markers only
  std::optional<bool> bootloader_unlocked;  // never assessed
  std::optional<std::string> tee_implementation;
  bool is_rooted = false;  // never assessed
  std::vector<HardwareLimitation> limitations;  // in the order found
  bool hardware_trust_degraded = false;
  std::optional<std::string> trust_degradation_reason;

  bool operator==(const HardwareInfo&) const = default;
};

// Reads the DMI product name, system vendor and board vendor, then /proc/cpuinfo, anew on every
// call. Only regular files of bounded size are read; a file that is missing, unreadable, not a
// regular file, too large or not UTF-8 holds no marker.
bool detect_virtual_machine();

HardwareInfo assess_linux_host();

// The six Android build properties, as the host passes them.
struct AndroidBuildProperties {
  std::string_view hardware;
  std::string_view board;
  std::string_view manufacturer;
  std::string_view model;
  std::string_view security_patch;
  std::string_view fingerprint;
};
// Refines the record that assess_linux_host returned.
void assess_android_device(HardwareInfo& info, const AndroidBuildProperties& properties);

// Sets the verdict and reason from the findings; changes nothing when none degrades trust.
void apply_trust_degradation(HardwareInfo& info);

// Compact JSON: the twelve members in declaration order, absent values as null; findings
// without fields as their name ("Emulator"), others as {"<Variant>":{...}}.
std::string serialize_hardware_info(const HardwareInfo& info);

namespace testing {
// FOR TESTS ONLY: reads the DMI and cpuinfo files below `root` instead of "/" (an empty path
// restores the real files). Not reachable through the C interface or the environment.
void set_hardware_root(std::filesystem::path root);
}  // namespace testing

}  // namespace kavro::core
