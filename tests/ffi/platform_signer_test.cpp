#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kavro/common/hex.hpp"
#include "kavro/crypto/p256.hpp"
#include "lib/ffi_support.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro::ffi {
namespace {

using kavro::test::LogCapture;
using kavro::test::ScopedEnv;
using kavro::test::TempDir;

// RFC 6979 appendix A.2.5: P-256 private key and the SHA-256 signature of "sample".
constexpr std::string_view kA25Key = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr std::string_view kA25SampleSig =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

class PlatformSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", dir_.path().c_str());
    const auto key = *from_hex(kA25Key);
    kavro::test::write_text(dir_ / "kavro_verify_key.p256.key", std::string(key.begin(), key.end()));
    handle_ = kavro_verify_init();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { kavro_verify_destroy(handle_); }

  std::string sign(std::string_view message) {
    uint8_t* sig = nullptr;
    size_t len = 0;
    EXPECT_EQ(kavro_verify_sign(handle_, reinterpret_cast<const uint8_t*>(message.data()), message.size(), &sig, &len),
              Success);
    std::string out(reinterpret_cast<char*>(sig), len);
    kavro_verify_free(sig);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> data_;
  LogCapture log_;
  KavroVerifyHandle* handle_ = nullptr;
};

TEST_F(PlatformSigner, SignsTheRfc6979VectorFromAStoredKey) {
  const std::string sig = sign("sample");
  EXPECT_EQ(to_hex(as_bytes(sig)), kA25SampleSig);
  EXPECT_TRUE(log_.contains_prefix("SoftwareSigner: loaded existing key from disk"));
}

TEST_F(PlatformSigner, PublicKeyAndAlgorithm) {
  uint8_t *key = nullptr, *alg = nullptr;
  size_t key_len = 0, alg_len = 0;
  ASSERT_EQ(kavro_verify_get_public_key(handle_, &key, &key_len, &alg, &alg_len), Success);
  EXPECT_EQ(key_len, 65u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(alg), alg_len), "EcdsaP256");
  EXPECT_TRUE(crypto::p256_verify({key, key_len}, as_bytes(""), as_bytes(sign(""))));
  kavro_verify_free(key);
  kavro_verify_free(alg);
}

TEST_F(PlatformSigner, EmptyDataIsSigned) {
  const uint8_t byte = 0;
  uint8_t* sig = nullptr;
  size_t len = 0;
  ASSERT_EQ(kavro_verify_sign(handle_, &byte, 0, &sig, &len), Success);
  EXPECT_EQ(len, 64u);
  kavro_verify_free(sig);
}

TEST_F(PlatformSigner, StorageDescriptorIsCompactJson) {
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(kavro_verify_signer_storage_descriptor(handle_, &out, &len), Success);
  const std::string json(reinterpret_cast<char*>(out), len);
  kavro_verify_free(out);
  EXPECT_EQ(json, "{\"kind\":\"software_file\",\"path\":\"" + (dir_ / "kavro_verify_key.p256.key").string() + "\"}");
  EXPECT_TRUE(log_.contains_prefix("kavro_verify_signer_storage_descriptor: returning descriptor, descriptor="
                                   "SoftwareFile { path: \""));
}

TEST_F(PlatformSigner, NullArgumentsGiveInvalidArgumentAndWriteNothing) {
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1);
  size_t len = 7;
  const uint8_t data[] = {1};
  EXPECT_EQ(kavro_verify_sign(nullptr, data, 1, &out, &len), InvalidArgument);
  EXPECT_EQ(kavro_verify_sign(handle_, nullptr, 1, &out, &len), InvalidArgument);
  EXPECT_EQ(kavro_verify_sign(handle_, data, 1, nullptr, &len), InvalidArgument);
  uint8_t* key = nullptr;
  size_t key_len = 0;
  EXPECT_EQ(kavro_verify_get_public_key(handle_, &key, &key_len, nullptr, &len), InvalidArgument);
  EXPECT_EQ(kavro_verify_signer_storage_descriptor(handle_, nullptr, &len), InvalidArgument);
  EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1));
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(log_.contains("kavro_verify_sign: invalid arguments"));
  EXPECT_TRUE(log_.contains("kavro_verify_get_public_key: invalid arguments"));
  EXPECT_TRUE(log_.contains("kavro_verify_signer_storage_descriptor: invalid arguments"));
}

TEST(PlatformKeyFile, IsCreatedOwnerOnly) {
  TempDir dir;
  ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  KavroVerifyHandle* h = kavro_verify_init();
  ASSERT_NE(h, nullptr);
  kavro_verify_destroy(h);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "kavro_verify_key.p256.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

// Without KAVRO_DATA_DIR the key file lives in the user data directory: XDG_DATA_HOME when it is
// absolute, whatever its bytes, else the home directory's .local/share. A path that is not UTF-8
// cannot be written into the JSON descriptor.
TEST(PlatformKeyFile, FollowsTheUserDataDirectory) {
  TempDir tmp;
  const std::string base = tmp.path().string();
  ScopedEnv data("KAVRO_DATA_DIR", nullptr);
  ScopedEnv key("KAVRO_KEY_PATH", nullptr);
  const struct {
    const char* name;
    std::string xdg;  // empty: unset
    std::string home;
    std::string key_dir;
    int32_t descriptor_rc;
  } rows[] = {
      {"absolute XDG_DATA_HOME", base + "/xdg", base + "/home", base + "/xdg/kavro-verify", Success},
      {"XDG_DATA_HOME not UTF-8", base + "/xdg\xff", base + "/home", base + "/xdg\xff/kavro-verify", InternalError},
      {"relative XDG_DATA_HOME", "xdg", base + "/home", base + "/home/.local/share/kavro-verify", Success},
      {"HOME not UTF-8", "", base + "/h\xfeome", base + "/h\xfeome/.local/share/kavro-verify", InternalError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv xdg("XDG_DATA_HOME", row.xdg.empty() ? nullptr : row.xdg.c_str());
    ScopedEnv home("HOME", row.home.c_str());
    LogCapture log;
    KavroVerifyHandle* h = kavro_verify_init();
    ASSERT_NE(h, nullptr);
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(kavro_verify_signer_storage_descriptor(h, &out, &len), row.descriptor_rc);
    kavro_verify_free(out);
    kavro_verify_destroy(h);
    struct stat st {};
    EXPECT_EQ(::stat((row.key_dir + "/kavro_verify_key.p256.key").c_str(), &st), 0);
    EXPECT_EQ(log.contains("Failed to serialize storage descriptor: path contains invalid UTF-8 characters"),
              row.descriptor_rc != Success);
  }
}

}  // namespace
}  // namespace kavro::ffi
