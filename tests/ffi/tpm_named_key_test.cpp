// Named keys on a machine with a TPM: a swtpm on loopback stands behind the device node, so
// the handle's named-key storage is the TPM-backed store.
#include <gtest/gtest.h>

#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/crypto/ed25519.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "kavro/crypto/sealed_message.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "log_capture.hpp"
#include "swtpm.hpp"
#include "test_support.hpp"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

class TpmNamedKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    tpm_ = Swtpm::start(error);
    ASSERT_TRUE(tpm_) << error;
    fs::create_directories(root_ / "dev");
    write_text(root_ / "dev" / "tpmrm0", "");
    keyring::testing::set_platform_root(root_.path());
    keyring::testing::route_tpm_device("/dev/tpmrm0", tpm_->tcti());
    data_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", data_dir_.path().c_str());
  }
  void TearDown() override {
    keyring::testing::clear_tpm_device_routes();
    keyring::testing::set_platform_root({});
  }

  std::vector<uint8_t> public_key(KavroVerifyHandle* h, const char* id) {
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(kavro_verify_get_named_key_public(h, id, &out, &len), KAVRO_VERIFY_SUCCESS);
    std::vector<uint8_t> v(out, out + len);
    kavro_verify_free(out);
    return v;
  }

  std::unique_ptr<Swtpm> tpm_;
  TempDir root_;
  TempDir data_dir_;
  std::unique_ptr<ScopedEnv> data_;
};

TEST_F(TpmNamedKeys, SeedsAreSealedUnderTheTpmSignatureAndReadableWithoutTheTpm) {
  LogCapture log;
  const std::vector<uint8_t> seed(32, 0x21);
  KavroVerifyHandle* h = kavro_verify_init();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kavro_verify_store_named_key(h, "alpha", seed.data(), seed.size()), KAVRO_VERIFY_SUCCESS);
  const auto pub = public_key(h, "alpha");
  kavro_verify_destroy(h);
  EXPECT_TRUE(log.contains("Named key storage initialized, hw_backed=true"));
  EXPECT_TRUE(log.contains("Using TPM-backed secure storage for wallet seeds, alias=\"named_keys\""));

  const auto sig = read_file(data_dir_ / "named_keys.tpm_sig.bin").value();
  ASSERT_EQ(sig.size(), 64u);
  const auto key = crypto::hkdf_sha256(as_bytes("RIVET-QXZ-jamb-p6"), sig, as_bytes("named.alpha"), 32);
  const auto opened = crypto::open_message(*key, read_file(data_dir_ / "named_keys.named.alpha.tpm_blob").value());
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->equals(seed));
  EXPECT_FALSE(fs::exists(data_dir_ / "named_keys.master.key"));

  // Another handle, the TPM still behind its node but no longer answering: the signature file
  // is all it needs.
  tpm_.reset();
  KavroVerifyHandle* again = kavro_verify_init();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(public_key(again, "alpha"), pub);
  EXPECT_EQ(kavro_verify_run_conformance_tests(again), 0);
  kavro_verify_destroy(again);
}

}  // namespace
}  // namespace kavro::test
