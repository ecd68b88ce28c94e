/*
 * Checks how platform probing classifies TPM hardware and chooses defaults. A FakePlatform points
 * the probes at a temporary root holding chosen /dev nodes and sysfs files. detect_tpm,
 * is_tpm_device_present and read_tpm_sysfs_info are then compared with the expected results.
 * default_data_dir is checked against the environment variables it follows. create_platform_signer
 * is checked to fall back to a software signer keyed in the data directory when a device node
 * exists but cannot be opened.
 */
#include <gtest/gtest.h>

#include "kavro/keyring/factory.hpp"
#include "kavro/keyring/platform.hpp"
#include "test_support.hpp"

namespace kavro::keyring {
namespace {

using kavro::test::ScopedEnv;
using kavro::test::TempDir;

// A prepared root with /dev and sysfs entries, handed to the probes through the test seam.
class FakePlatform {
 public:
  // Construction redirects the probes to this object's temporary root and destruction hands them
  // an empty path. Each loop iteration or test therefore starts from a fresh root, and later tests
  // see no leftover redirection.
  FakePlatform() { testing::set_platform_root(root_.path()); }
  ~FakePlatform() { testing::set_platform_root({}); }
  void device(const char* name) {
    // Only the dev directory is made here, so device names must be plain file names without
    // subdirectories.
    std::filesystem::create_directories(root_ / "dev");
    kavro::test::write_text(root_ / "dev" / name, "");
  }
  void sysfs(const char* file, const std::string& text) {
    // All sysfs files go under the tpm0 class entry. Parent directories are created first so
    // nested names such as device/description can be written.
    const auto p = root_.path() / "sys/class/tpm/tpm0" / file;
    std::filesystem::create_directories(p.parent_path());
    kavro::test::write_text(p, text);
  }
  const TempDir& root() const { return root_; }

 private:
  TempDir root_;
};

TEST(TpmDetection, NoDeviceNodes) {
  FakePlatform platform;
  EXPECT_FALSE(detect_tpm().present);
  EXPECT_FALSE(is_tpm_device_present().has_hardware);
  EXPECT_EQ(is_tpm_device_present().hardware_type, HardwareType::SoftwareOnly);
}

TEST(TpmDetection, TellsDiscreteFromFirmwareBySysfsDescription) {
  struct Case {
    const char* description;  // nullptr: no description file
    const char* version;      // nullptr: no version file
    bool discrete;
    std::optional<std::string> info;
  };
  // The reported info has leading spaces and the trailing newline trimmed. With no description, a
  // version file yields "TPM 2"; with neither file there is no info. Only the first two
  // descriptions are classed as discrete.
  const Case cases[] = {
      {"  INFINEON SLB9670 TPM 2.0\n", nullptr, true, "INFINEON SLB9670 TPM 2.0"},
      {"Nuvoton NPCT75x", nullptr, true, "Nuvoton NPCT75x"},
      {"AMD fTPM", nullptr, false, "AMD fTPM"},
      {nullptr, "2\n", false, "TPM 2"},
      {nullptr, nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    platform.device("tpmrm0");
    if (c.description) platform.sysfs("device/description", c.description);
    if (c.version) platform.sysfs("tpm_version_major", c.version);
    const auto d = detect_tpm();
    EXPECT_TRUE(d.present);
    EXPECT_EQ(d.is_discrete, c.discrete) << (c.description ? c.description : "(none)");
    EXPECT_EQ(read_tpm_sysfs_info(), c.info);
    // The presence probe never tells discrete chips apart.
    EXPECT_EQ(is_tpm_device_present().hardware_type, HardwareType::TpmFirmware);
  }
}

TEST(DataDir, FollowsTheEnvironment) {
  {
    // A variable that is set but empty comes back as an empty path, without falling through to
    // XDG_DATA_HOME or HOME.
    ScopedEnv data("KAVRO_DATA_DIR", "");
    EXPECT_EQ(default_data_dir(), std::filesystem::path(""));
  }
  ScopedEnv no_data("KAVRO_DATA_DIR", nullptr);
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
    // An absolute XDG_DATA_HOME gets kavro-verify appended.
    EXPECT_EQ(default_data_dir(), std::filesystem::path("/xdg/kavro-verify"));
  }
  // A relative XDG_DATA_HOME is ignored, so the result falls back to HOME plus
  // .local/share/kavro-verify.
  ScopedEnv relative_xdg("XDG_DATA_HOME", "relative");
  ScopedEnv home("HOME", "/home/agent");
  EXPECT_EQ(default_data_dir(), std::filesystem::path("/home/agent/.local/share/kavro-verify"));
}

TEST(SignerFactory, FallsBackToSoftwareWhenTheTpmCannotBeOpened) {
  FakePlatform platform;
  platform.device("tpm0");  // a node exists, but nothing behind it speaks TPM
  TempDir data;
  ScopedEnv env("KAVRO_DATA_DIR", data.path().c_str());
  auto signer = create_platform_signer("kavro_verify_key");
  ASSERT_TRUE(signer);
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
  // The software key file is the alias with .p256.key appended, inside the directory named by
  // KAVRO_DATA_DIR.
  EXPECT_EQ((*signer)->storage_descriptor().disk_path(), data.path() / "kavro_verify_key.p256.key");
  // The true argument demands hardware. The software factory then refuses with the
  // hardware-not-available message instead of creating a key.
  auto required = create_software_signer("x", true);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().to_string(), "Hardware not available: No hardware security module available on this platform");
}

}  // namespace
}  // namespace kavro::keyring
