// The platform-signer exports on a machine with a TPM: a swtpm on loopback stands behind the
// device node that the library finds.
#include <gtest/gtest.h>

#include "kavro/crypto/p256.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "lib/ffi_support.hpp"
#include "log_capture.hpp"
#include "swtpm.hpp"
#include "test_support.hpp"

namespace kavro::ffi {
namespace {

using kavro::test::LogCapture;
using kavro::test::ScopedEnv;
using kavro::test::TempDir;

class TpmPlatformSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    tpm_ = kavro::test::Swtpm::start(error);
    ASSERT_TRUE(tpm_) << error;
    std::filesystem::create_directories(root_ / "dev");
    kavro::test::write_text(root_ / "dev" / "tpmrm0", "");
    keyring::testing::set_platform_root(root_.path());
    keyring::testing::route_tpm_device("/dev/tpmrm0", tpm_->tcti());
    data_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", data_dir_.path().c_str());
  }
  void TearDown() override {
    keyring::testing::clear_tpm_device_routes();
    keyring::testing::set_platform_root({});
  }

  std::unique_ptr<kavro::test::Swtpm> tpm_;
  TempDir root_;
  TempDir data_dir_;
  std::unique_ptr<ScopedEnv> data_;
};

TEST_F(TpmPlatformSigner, SignsInTheTpmAndWritesNoKeyFile) {
  LogCapture log;
  KavroVerifyHandle* h = kavro_verify_init();
  ASSERT_NE(h, nullptr);

  uint8_t* desc = nullptr;
  size_t desc_len = 0;
  ASSERT_EQ(kavro_verify_signer_storage_descriptor(h, &desc, &desc_len), Success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(desc), desc_len),
            R"({"kind":"hardware","hardware_type":"TpmFirmware","blob_path":null})");
  kavro_verify_free(desc);

  uint8_t *key = nullptr, *alg = nullptr, *sig = nullptr;
  size_t key_len = 0, alg_len = 0, sig_len = 0;
  ASSERT_EQ(kavro_verify_get_public_key(h, &key, &key_len, &alg, &alg_len), Success);
  ASSERT_EQ(key_len, 65u);
  const std::string message = "attested message";
  ASSERT_EQ(kavro_verify_sign(h, reinterpret_cast<const uint8_t*>(message.data()), message.size(), &sig, &sig_len),
            Success);
  ASSERT_EQ(sig_len, 64u);
  EXPECT_TRUE(crypto::p256_verify({key, key_len}, as_bytes(message), {sig, sig_len}));
  kavro_verify_free(key);
  kavro_verify_free(alg);
  kavro_verify_free(sig);
  kavro_verify_destroy(h);

  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "kavro_verify_key.p256.key"));
  EXPECT_TRUE(log.contains("Using TPM signer for hardware security"));
  EXPECT_TRUE(log.contains_prefix("VerificationEngine: platform signer ready, hardware_type=TpmFirmware"));
}

}  // namespace
}  // namespace kavro::ffi
