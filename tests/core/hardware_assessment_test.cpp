/*
 * Tests hardware assessment: virtual-machine detection from DMI and cpuinfo files under a
 * redirected root, the Android rules that pick the SoC vendor, TEE, advisories and an outdated
 * patch level from build properties, and the JSON writer of HardwareInfo. HardwareRoot points
 * detection at a temporary directory in SetUp and clears it in TearDown, so each test sees only
 * the files it wrote. The expected JSON and limitation lists are written out by hand, so they fix
 * both the order of limitations and the order of the parts of the degradation reason.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kavro/core/unified/hardware_info.hpp"
#include "test_support.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;

// A prepared system root: DMI files and /proc/cpuinfo below a temporary directory.
class HardwareRoot : public ::testing::Test {
 protected:
  // The root set here is cleared with an empty path in TearDown, so no later test reads from this
  // directory.
  void SetUp() override { testing::set_hardware_root(dir_.path()); }
  void TearDown() override { testing::set_hardware_root({}); }

  void write(const std::string& absolute, const std::string& text) {
    // relative_path drops the leading slash, so "/proc/cpuinfo" becomes <dir>/proc/cpuinfo;
    // joining the absolute path would replace the directory.
    const fs::path p = dir_.path() / fs::path(absolute).relative_path();
    fs::create_directories(p.parent_path());
    fs::remove_all(p);  // never write into a FIFO or a link a test left in place
    std::ofstream(p, std::ios::binary) << text;
  }
  // Gives the same mapping without writing anything; tests use it to put directories, FIFOs and
  // links in place of files.
  fs::path at(const std::string& absolute) const { return dir_.path() / fs::path(absolute).relative_path(); }

  // A baseline with no marker in any of the four files; each case rewrites one file on top of it,
  // so a detection can come only from that file.
  void bare_metal() {
    write("/sys/class/dmi/id/product_name", "PowerEdge R750\n");
    write("/sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
    write("/sys/class/dmi/id/board_vendor", "Dell Inc.\n");
    write("/proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme de pse tsc msr sse sse2 avx2\n");
  }

  test::TempDir dir_;
};

TEST_F(HardwareRoot, MarkersInDmiOrCpuinfoMeanAVirtualMachine) {
  bare_metal();
  EXPECT_FALSE(detect_virtual_machine());

  struct Case {
    const char* file;
    const char* text;
    bool vm;
  };
  // A product name without a listed marker stays bare metal, and in cpuinfo only the lower-case
  // flag word counts.
  const Case cases[] = {
      {"/sys/class/dmi/id/product_name", "VMware Virtual Platform\n", true},
      {"/sys/class/dmi/id/product_name", "VirtualBox\n", true},
      {"/sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n", false},
      {"/sys/class/dmi/id/sys_vendor", "QEMU\n", true},
      {"/sys/class/dmi/id/sys_vendor", "qemu\n", false},  // markers are case-sensitive
      {"/sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n", true},
      {"/sys/class/dmi/id/sys_vendor", "Xen\n", true},
      {"/sys/class/dmi/id/board_vendor", "Parallels Software International Inc.\n", true},
      {"/sys/class/dmi/id/board_vendor", "innotek GmbH\n", true},
      {"/sys/class/dmi/id/board_vendor", "Red Hat KVM\n", true},
      {"/proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu sse2 hypervisor avx2\n", true},
      {"/proc/cpuinfo", "flags: fpu HYPERVISOR\n", false},
  };
  // bare_metal restores all four files first, so the previous case's marker cannot linger.
  for (const auto& c : cases) {
    bare_metal();
    write(c.file, c.text);
    EXPECT_EQ(detect_virtual_machine(), c.vm) << c.file << ": " << c.text;
  }

  // Nothing is cached: the next call sees the files as they are now.
  bare_metal();
  EXPECT_FALSE(detect_virtual_machine());
}

TEST_F(HardwareRoot, FilesThatCannotBeReadHoldNoMarker) {
  // No files at all.
  EXPECT_FALSE(detect_virtual_machine());
  // With no readable file every optional member is null and the limitations are empty, while
  // platform is still linux.
  EXPECT_EQ(serialize_hardware_info(assess_linux_host()),
            R"({"platform":"linux","soc_manufacturer":null,"soc_model":null,"security_patch_level":null,)"
            R"("is_emulator":false,"is_suspicious_emulator":false,"bootloader_unlocked":null,)"
            R"("tee_implementation":null,"is_rooted":false,"limitations":[],"hardware_trust_degraded":false,)"
            R"("trust_degradation_reason":null})");

  // A marker in a file that is not UTF-8 does not count, and the next file is still read.
  bare_metal();
  // The invalid byte keeps the file from being read as text, so its marker is ignored; the
  // board_vendor file written next is still checked.
  write("/sys/class/dmi/id/product_name", "QEMU \xff\n");
  EXPECT_FALSE(detect_virtual_machine());
  write("/sys/class/dmi/id/board_vendor", "KVM\n");
  EXPECT_TRUE(detect_virtual_machine());

  // A directory, a FIFO (which must not be waited on) and a link to a FIFO in place of a file.
  bare_metal();
  // Each of the four paths below becomes something other than a regular file. Opening a FIFO for
  // reading blocks until a writer appears, so this call returning false means none of them was
  // waited on.
  fs::remove(at("/sys/class/dmi/id/product_name"));
  fs::create_directories(at("/sys/class/dmi/id/product_name"));
  ASSERT_EQ(::mkfifo(at("/sys/class/dmi/id/sys_vendor.fifo").c_str(), 0600), 0);
  fs::remove(at("/sys/class/dmi/id/sys_vendor"));
  fs::create_symlink("sys_vendor.fifo", at("/sys/class/dmi/id/sys_vendor"));
  fs::remove(at("/sys/class/dmi/id/board_vendor"));
  ASSERT_EQ(::mkfifo(at("/sys/class/dmi/id/board_vendor").c_str(), 0600), 0);
  fs::remove(at("/proc/cpuinfo"));
  ASSERT_EQ(::mkfifo(at("/proc/cpuinfo").c_str(), 0600), 0);
  EXPECT_FALSE(detect_virtual_machine());

  // A cpuinfo beyond the size cap is not read at all, marker or not.
  bare_metal();
  // 8u << 20 adds 8 MiB of filler after the marker and 4u << 20 adds 4 MiB, so the cap lies
  // between these sizes, and a file over it is skipped whole rather than read in part.
  write("/proc/cpuinfo", "flags: hypervisor\n" + std::string(8u << 20, 'x'));
  EXPECT_FALSE(detect_virtual_machine());
  write("/proc/cpuinfo", "flags: hypervisor\n" + std::string(4u << 20, 'x'));
  EXPECT_TRUE(detect_virtual_machine());
}

// A VM sets is_emulator but adds no limitation, so trust is not degraded.
TEST_F(HardwareRoot, VirtualMachineAloneDoesNotDegradeTrust) {
  bare_metal();
  write("/sys/class/dmi/id/sys_vendor", "QEMU");
  const HardwareInfo linux_vm = assess_linux_host();
  EXPECT_EQ(linux_vm.platform, "linux");
  EXPECT_TRUE(linux_vm.is_emulator);
  EXPECT_FALSE(linux_vm.is_suspicious_emulator);
  EXPECT_TRUE(linux_vm.limitations.empty());
  EXPECT_FALSE(linux_vm.hardware_trust_degraded);
  EXPECT_FALSE(linux_vm.trust_degradation_reason);

  // An x86 Android emulator whose properties carry no marker stays unflagged as an emulator.
  HardwareInfo android = assess_linux_host();
  // is_emulator carries over from the host check, but these properties hold no emulator marker and
  // a patch level past the minimum, so no limitation is added.
  assess_android_device(android, {"qcom", "board", "", "Pixel", "2026-05-01", "google/x/y"});
  EXPECT_TRUE(android.is_emulator);
  EXPECT_FALSE(android.is_suspicious_emulator);
  EXPECT_TRUE(android.limitations.empty());
}

// A default HardwareInfo is a host with no VM markers, so only the Android rules shape the output.
std::string android(const AndroidBuildProperties& p) {
  HardwareInfo info;  // a bare-metal host
  assess_android_device(info, p);
  return serialize_hardware_info(info);
}

// The expected JSON of one VulnerableSoC limitation each; the advisory texts must match what the
// advisory functions return exactly.
const std::string kMediaTekFinding =
    R"({"VulnerableSoC":{"manufacturer":"MediaTek","advisory":{"cve":"CVE-2026-20435",)"
    R"("title":"MediaTek Boot ROM EMFI vulnerability","impact":"Physical access can extract Keystore keys )"
    R"x(in <45 seconds","software_patchable":false,"min_patch_level":null}}})x";
const std::string kQualcommFinding =
    R"({"VulnerableSoC":{"manufacturer":"Qualcomm","advisory":{"cve":"CVE-2026-21385",)"
    R"("title":"Qualcomm Security Component vulnerability","impact":"Under limited targeted exploitation )"
    R"x((CISA KEV)","software_patchable":true,"min_patch_level":"2026-03-01"}}})x";
// The reason is the vendor, the advisory id and the impact, with " - " before the impact.
const std::string kMediaTekReason =
    "MediaTek SoC affected by CVE-2026-20435 - Physical access can extract Keystore keys in <45 seconds";

// Empty properties give soc_model " ()" from joining two empty strings as "a (b)". An empty patch
// level sorts before the minimum and so counts as outdated, and that finding alone does not
// degrade trust.
TEST(AndroidAssessment, EmptyPropertiesGiveOnlyAnOutdatedPatchLevel) {
  EXPECT_EQ(android({"", "", "", "", "", ""}),
            R"x({"platform":"android","soc_manufacturer":null,"soc_model":" ()","security_patch_level":"",)x"
            R"("is_emulator":false,"is_suspicious_emulator":false,"bootloader_unlocked":null,)"
            R"("tee_implementation":null,"is_rooted":false,"limitations":[{"OutdatedPatchLevel":)"
            R"({"current":"","minimum_required":"2025-09-01"}}],"hardware_trust_degraded":false,)"
            R"("trust_degradation_reason":null})");
}

// The hardware name is a listed model, which gives the TEE and the advisory that has no software
// fix; that advisory alone degrades trust.
TEST(AndroidAssessment, MediaTekDimensityIsTrustonicAndVulnerable) {
  EXPECT_EQ(android({"mt6985", "k6985v1_64", "", "Phone", "2026-04-01", "brand/dev/dev:14/x"}),
            R"x({"platform":"android","soc_manufacturer":"MediaTek","soc_model":"mt6985 (k6985v1_64)",)x"
            R"("security_patch_level":"2026-04-01","is_emulator":false,"is_suspicious_emulator":false,)"
            R"("bootloader_unlocked":null,"tee_implementation":"Trustonic","is_rooted":false,"limitations":[)" +
                kMediaTekFinding + R"(],"hardware_trust_degraded":true,"trust_degradation_reason":")" +
                kMediaTekReason + R"("})");
}

TEST(AndroidAssessment, RulesAndFindingsFollowTheirOrder) {
  using L = std::vector<HardwareLimitation>;
  const VulnerableSoC mediatek{"MediaTek", mediatek_boot_rom_advisory()};
  const VulnerableSoC qualcomm{"Qualcomm", qualcomm_security_component_advisory()};
  // Every outdated finding has the same required minimum; only the current level differs.
  const auto outdated = [](const char* level) { return OutdatedPatchLevel{level, "2025-09-01"}; };
  // soc and tee are empty when no rule matches. limitations lists a vendor finding before the
  // outdated level or Emulator.
  struct Case {
    const char* what;
    AndroidBuildProperties p;
    std::optional<std::string> soc, tee;
    L limitations;
    std::optional<std::string> reason;
    bool emulator;
  };
  // With a vendor finding, this text follows that finding's text after "; ".
  const std::string emulator_text = "Running in emulator - no hardware security";
  // A family hardware name that is not a listed model gives the vendor only. A hardware match
  // beats a manufacturer another rule would match, and names are lower-cased before matching. A
  // patchable advisory is dropped once the level equals its min_patch_level. Levels compare as
  // strings, so a letter sorts above every date and a prefix of the minimum sorts below it.
  // Emulator markers are sought in fingerprint, hardware and model.
  const Case cases[] = {
      {"MediaTek without a listed model", {"mt6877", "MT6877", "", "m", "2026-04-01", "f"}, "MediaTek", {}, {}, {},
       false},
      {"MediaTek by board name", {"x", "Dimensity-9000", "MediaTek", "m", "2026-04-01", "f"}, "MediaTek", "Trustonic",
       L{mediatek}, kMediaTekReason, false},
      {"MediaTek with an old patch level", {"MT6893", "b", "", "m", "2024-01-05", "f"}, "MediaTek", "Trustonic",
       L{mediatek, outdated("2024-01-05")}, kMediaTekReason, false},
      {"Qualcomm before the fix", {"qcom", "b", "", "m", "2026-02-01", "f"}, "Qualcomm", "Qualcomm", L{qualcomm},
       "Qualcomm SoC affected by CVE-2026-21385 - Under limited targeted exploitation (CISA KEV)", false},
      {"Qualcomm fixed", {"qcom", "b", "", "m", "2026-03-01", "f"}, "Qualcomm", "Qualcomm", {}, {}, false},
      {"Qualcomm outdated", {"qcom", "b", "", "m", "2025-08-05", "f"}, "Qualcomm", "Qualcomm",
       L{qualcomm, outdated("2025-08-05")},
       "Qualcomm SoC affected by CVE-2026-21385 - Under limited targeted exploitation (CISA KEV)", false},
      {"Qualcomm before Samsung", {"qcom", "b", "samsung", "m", "2026-04-01", "f"}, "Qualcomm", "Qualcomm", {}, {},
       false},
      {"Exynos after lower-casing", {"Exynos2100", "b", "", "m", "2026-04-01", "f"}, "Samsung", "Samsung Knox", {},
       {}, false},
      {"Tensor", {"tensor", "b", "Google", "m", "2026-04-01", "f"}, "Google", "Titan M2", {}, {}, false},
      {"no rule, outdated only", {"x", "b", "", "m", "2025-08-05", "f"}, {}, {}, L{outdated("2025-08-05")}, {},
       false},
      {"a letter sorts above every date", {"x", "b", "", "m", "unknown", "f"}, {}, {}, {}, {}, false},
      {"a date prefix is older", {"x", "b", "", "m", "2025-09", "f"}, {}, {}, L{outdated("2025-09")}, {}, false},
      {"sdk fingerprint", {"x", "b", "", "m", "2026-04-01", "google/sdk_gphone64/emu"}, {}, {}, L{Emulator{}},
       emulator_text, true},
      {"goldfish hardware", {"Goldfish", "b", "", "m", "2026-04-01", "f"}, {}, {}, L{Emulator{}}, emulator_text,
       true},
      {"emulator model", {"x", "b", "", "Android SDK built for x86", "2026-04-01", "f"}, {}, {}, L{Emulator{}},
       emulator_text, true},
      // KELVIN SIGN lower-cases to "k", so "SD\u212A" is the marker "sdk".
      {"Unicode lower-casing", {"x", "b", "", "SD\u212A", "2026-04-01", "f"}, {}, {}, L{Emulator{}}, emulator_text,
       true},
      {"MediaTek emulator", {"mt6985", "b", "", "Pixel", "2026-04-01", "generic/x"}, "MediaTek", "Trustonic",
       L{mediatek, Emulator{}}, kMediaTekReason + "; " + emulator_text, true},
  };
  // In every case degraded holds exactly when a reason exists, is_suspicious_emulator equals
  // is_emulator, and no property here marks root or an unlocked bootloader.
  for (const auto& c : cases) {
    HardwareInfo info;
    assess_android_device(info, c.p);
    EXPECT_EQ(info.platform, "android") << c.what;
    EXPECT_EQ(info.soc_manufacturer, c.soc) << c.what;
    EXPECT_EQ(info.tee_implementation, c.tee) << c.what;
    EXPECT_EQ(info.limitations, c.limitations) << c.what;
    EXPECT_EQ(info.trust_degradation_reason, c.reason) << c.what;
    EXPECT_EQ(info.hardware_trust_degraded, c.reason.has_value()) << c.what;
    EXPECT_EQ(info.is_emulator, c.emulator) << c.what;
    EXPECT_EQ(info.is_suspicious_emulator, c.emulator) << c.what;
    EXPECT_FALSE(info.is_rooted) << c.what;
    EXPECT_FALSE(info.bootloader_unlocked) << c.what;
  }
}

// Unit variants are written as bare strings and data variants as single-key objects. The reason
// joins the text of each degrading limitation with "; " in list order, and OutdatedPatchLevel adds
// no text.
TEST(HardwareInfoJson, WritesEveryVariantByItsForm) {
  HardwareInfo info;
  info.bootloader_unlocked = true;
  info.limitations = {Emulator{}, WeakTEE{"old \"TEE\""}, RootedDevice{}, UnlockedBootloader{},
                      OutdatedPatchLevel{"2020-01-01", "2025-09-01"}};
  // Only the degraded flag and the reason are derived from the list: is_rooted stays false beside
  // RootedDevice.
  apply_trust_degradation(info);
  EXPECT_EQ(serialize_hardware_info(info),
            R"({"platform":"linux","soc_manufacturer":null,"soc_model":null,"security_patch_level":null,)"
            R"("is_emulator":false,"is_suspicious_emulator":false,"bootloader_unlocked":true,)"
            R"("tee_implementation":null,"is_rooted":false,"limitations":["Emulator",{"WeakTEE":)"
            R"({"reason":"old \"TEE\""}},"RootedDevice","UnlockedBootloader",{"OutdatedPatchLevel":)"
            R"({"current":"2020-01-01","minimum_required":"2025-09-01"}}],"hardware_trust_degraded":true,)"
            R"("trust_degradation_reason":"Running in emulator - no hardware security; TEE security weakness: )"
            R"(old \"TEE\"; Device is rooted - hardware security bypassed; Bootloader unlocked - secure boot )"
            R"(compromised"})");

  // Applying again replaces the reason rather than adding to it.
  apply_trust_degradation(info);
  // find and rfind return the same position only when the text occurs once.
  EXPECT_EQ(info.trust_degradation_reason->find("Running in emulator"),
            info.trust_degradation_reason->rfind("Running in emulator"));
}

}  // namespace
}  // namespace kavro::core
