// The signer factory on a machine with a TPM device node: a working TPM gives the TPM signer, a
// node whose context cannot be opened falls back to the software signer.
#include <gtest/gtest.h>

#include "kavro/keyring/factory.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "tpm_fixture.hpp"

namespace kavro::keyring {
namespace {

using kavro::test::LogRecorder;
using kavro::test::p256_verify;
using kavro::test::ScopedEnv;
using kavro::test::TempDir;
using kavro::test::TpmFixture;

// Each test gets a temporary data directory, set as KAVRO_DATA_DIR for the test's lifetime; data_
// is declared first so it exists before data_dir_ reads its path.
class TpmFactoryTest : public TpmFixture {
 protected:
  TempDir data_;
  ScopedEnv data_dir_{"KAVRO_DATA_DIR", data_.path().c_str()};
};

TEST_F(TpmFactoryTest, WorkingTpmGivesTheTpmSigner) {
  // A description of nullopt means that no description file is written.
  struct Case {
    std::optional<std::string> description;
    const char* json;
    const char* display;
  };
  const Case cases[] = {
      {std::nullopt, R"({"kind":"hardware","hardware_type":"TpmFirmware","blob_path":null})",
       "Hardware { hardware_type: TpmFirmware, blob_path: None }"},
      {"Infineon SLB9672", R"({"kind":"hardware","hardware_type":"TpmDiscrete","blob_path":null})",
       "Hardware { hardware_type: TpmDiscrete, blob_path: None }"},
  };
  for (const auto& c : cases) {
    // Rewrites the sysfs files for each case: with no description the TPM is reported as
    // TpmFirmware, and with one as TpmDiscrete.
    set_sysfs(c.description, "2\n");
    // Clearing for each case limits the log checks below to this case's records.
    LogRecorder::clear();
    auto signer = create_platform_signer("kavro_verify_key");
    ASSERT_TRUE(signer) << signer.error().to_string();
    const auto json = (*signer)->storage_descriptor().to_json();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(json->size(), std::string(c.json).size());

    EXPECT_TRUE(LogRecorder::first("Using TPM signer for hardware security"));
    EXPECT_FALSE(LogRecorder::first_with_prefix(log::Level::Warn, "TPM initialization failed"));
    const auto declared = LogRecorder::first("create_hardware_signer: storage descriptor declared");
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->field("descriptor"), c.display);
    EXPECT_EQ(declared->field("is_hardware_backed"), "true");
    // The TPM signer declares no disk path.
    EXPECT_EQ(declared->field("disk_path"), "None");

    const auto key = (*signer)->public_key();
    // Signs empty data and checks the result with OpenSSL against the reported public key, so the
    // key and the signature agree.
    const auto signature = (*signer)->sign({});
    ASSERT_TRUE(key && signature);
    EXPECT_TRUE(p256_verify(*key, {}, *signature));
  }
  // Both cases use the TPM, so the software signer's key file never appears in the data directory.
  EXPECT_TRUE(std::filesystem::is_empty(data_.path())) << "no software key file is written";
}

TEST_F(TpmFactoryTest, UnopenableTpmFallsBackToTheSoftwareSigner) {
  testing::clear_tpm_device_routes();  // the node is a plain empty file, opened as a device
  auto signer = create_platform_signer("kavro_verify_key");
  ASSERT_TRUE(signer) << signer.error().to_string();
  // The factory still returns a signer, now software-only.
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);

  const auto warn = LogRecorder::first_with_prefix(log::Level::Warn, "TPM initialization failed (");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->message.rfind("TPM initialization failed (Hardware security error: Failed to create TPM context: ", 0),
            0u)
      << warn->message;
  EXPECT_NE(warn->message.find("), falling back to software signer"), std::string::npos) << warn->message;
  // The software key file is the alias plus ".p256.key", inside KAVRO_DATA_DIR.
  const auto key_file = data_.path() / "kavro_verify_key.p256.key";
  const auto declared = LogRecorder::first("create_hardware_signer: storage descriptor declared");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->field("is_hardware_backed"), "false");
  EXPECT_EQ(declared->field("disk_path"), "Some(\"" + key_file.string() + "\")");
  // The fallback signer created its key file on disk.
  EXPECT_TRUE(std::filesystem::exists(key_file));
}

}  // namespace
}  // namespace kavro::keyring
