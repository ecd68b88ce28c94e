/*
 * Tests the file-backed P-256 software signer in a temporary directory. Cases cover key files of
 * the wrong size or holding a rejected scalar, reloading one key, deterministic signing, failures
 * to write the key or create its directory, deletion, attestation, and hardware-required
 * generation. A suite-wide log subscriber collects warning messages into a function-local static
 * vector. SetUp clears that vector, so each test sees only its own warnings.
 */
#include "kavro/keyring/software_signer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kavro/common/hex.hpp"
#include "kavro/common/log.hpp"
#include "kavro/crypto/p256.hpp"
#include "test_support.hpp"

namespace kavro::keyring {
namespace {

using kavro::test::TempDir;

std::vector<std::string>& warnings() {
  static std::vector<std::string> w;
  return w;
}

class SoftwareSignerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Installed once for the whole suite and kept for its duration. Only warn-level events are
    // recorded.
    log::install_subscriber({"warn", false, true, [](const log::Event& e) {
                               if (e.level == log::Level::Warn) warnings().emplace_back(e.message);
                             }});
  }
  void SetUp() override { warnings().clear(); }
  std::filesystem::path key_file() const { return dir_ / "alias.p256.key"; }

  TempDir dir_;
};

TEST_F(SoftwareSignerTest, ReplacesUnusableKeyFilesWithAFreshKey) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> content;
    std::string warning;
  };
  // Wrong sizes fail before parsing. The all-zero file and the case named order have the right
  // size but are rejected as P-256 scalars, which gives a different warning. In every case a
  // fresh, valid 32-byte key replaces the file with mode 0600.
  const std::vector<Case> cases = {
      {"31 bytes", std::vector<std::uint8_t>(31, 7), "SoftwareSigner: invalid key file size, generating new key"},
      {"33 bytes", std::vector<std::uint8_t>(33, 7), "SoftwareSigner: invalid key file size, generating new key"},
      {"zero", std::vector<std::uint8_t>(32, 0), "SoftwareSigner: failed to parse key file, generating new key"},
      {"order", *from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
       "SoftwareSigner: failed to parse key file, generating new key"},
  };
  for (const auto& c : cases) {
    warnings().clear();
    // Each iteration overwrites the same key file, so one case's regenerated key does not affect
    // the next.
    kavro::test::write_text(key_file(), std::string(c.content.begin(), c.content.end()));
    auto signer = open_software_signer("alias", dir_.path());
    ASSERT_TRUE(signer) << c.name;
    EXPECT_NE(std::find(warnings().begin(), warnings().end(), c.warning), warnings().end()) << c.name;
    const std::string stored = kavro::test::read_text(key_file());
    ASSERT_EQ(stored.size(), 32u) << c.name;
    EXPECT_TRUE(crypto::p256_is_valid_scalar(as_bytes(stored))) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

TEST_F(SoftwareSignerTest, LoadsTheSameKeyAgainAndSignsDeterministically) {
  auto a = open_software_signer("alias", dir_.path());
  auto b = open_software_signer("alias", dir_.path());
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->public_key().value(), (*b)->public_key().value());
  const Bytes msg{1, 2, 3};
  // Two signers loaded from one file give equal 64-byte signatures over the same message, so
  // signing is deterministic.
  EXPECT_EQ((*a)->sign(msg).value(), (*b)->sign(msg).value());
  EXPECT_EQ((*a)->sign(msg).value().size(), 64u);
}

TEST_F(SoftwareSignerTest, KeyPathThatIsADirectoryFailsToWrite) {
  // A directory at the key path first makes the read fail, which logs the read warning. The
  // attempt to write a fresh key then fails too.
  std::filesystem::create_directory(key_file());
  auto signer = open_software_signer("alias", dir_.path());
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().kind, KeyringError::Kind::StorageFailed);
  EXPECT_EQ(signer.error().to_string().rfind("Storage failed: Failed to write key file: ", 0), 0u)
      << signer.error().to_string();
  EXPECT_EQ(warnings().front(), "SoftwareSigner: failed to read key file, generating new key");
}

TEST_F(SoftwareSignerTest, UncreatableDirectoryFails) {
  kavro::test::write_text(dir_ / "file", "x");
  auto signer = open_software_signer("alias", dir_ / "file" / "sub");
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().to_string(),
            "Storage failed: Failed to create key directory: Not a directory (os error 20)");
}

TEST_F(SoftwareSignerTest, DeleteRemovesOnlyTheFile) {
  auto signer = std::move(open_software_signer("alias", dir_.path())).value();
  // Deleting any alias but the signer's own is key-not-found. Deleting its own succeeds both
  // times, even after the file is gone.
  auto other = signer->delete_key("other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "Key not found: other");
  EXPECT_TRUE(signer->delete_key("alias"));
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_TRUE(signer->delete_key("alias")) << "no file is fine";
  // Removing the file does not stop the signer: it still signs and still reports its own alias as
  // existing.
  EXPECT_TRUE(signer->sign({1}));
  EXPECT_TRUE(signer->key_exists("alias").value());
  EXPECT_FALSE(signer->key_exists("other").value());
}

TEST_F(SoftwareSignerTest, AttestationAndGeneration) {
  auto signer = std::move(open_software_signer("alias", dir_.path())).value();
  auto att = signer->attestation_with_challenge({9, 9});
  ASSERT_TRUE(att);
  const auto& sw = std::get<PlatformAttestation::Software>(att->value);
  EXPECT_EQ(sw.key_derivation, "random");
  EXPECT_EQ(sw.storage, "file:" + key_file().string());
  // Requesting hardware fails for this signer, while the same alias without that requirement
  // regenerates successfully.
  auto hw = signer->generate_key({"alias", true});
  ASSERT_FALSE(hw);
  EXPECT_EQ(hw.error().to_string(), "Hardware security error: Hardware required but SoftwareSigner has no hardware support");
  EXPECT_TRUE(signer->generate_key({"alias", false}));
}

}  // namespace
}  // namespace kavro::keyring
