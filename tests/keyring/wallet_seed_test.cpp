// The wallet seed beside the identity key, with real files: derivation from the software seed,
// the random seed of a hardware-secured key, the storage directory rule, damaged blobs, and
// concurrent first calls that must all receive one seed.
#include "kavro/keyring/mutable_ed25519_signer.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "identity_fakes.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "kavro/crypto/sealed_message.hpp"
#include "kavro/keyring/software_blob_storage.hpp"
#include "test_support.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using test::LogRecorder;

// HKDF-SHA256("MELON-pocket-k3", RFC 8032 test 1 seed, "secp256k1-evm-signing-key").
constexpr std::string_view kDerivedWalletSeed = "244b1b6457e1426413571b80283c331ee075434a508047f57d491624976f6c75";

// The environment variables are set for each test, so the files go under tmp_. TearDown clears the
// TPM source, so a fake TPM set by one test does not reach the next.
class WalletSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRecorder::install();
    LogRecorder::clear();
    // Only home_ is made here; data_ is left for the code under test to create, and the no-key
    // test checks that it stays untouched.
    fs::create_directories(home_);
  }
  void TearDown() override { testing::set_tpm_wrapping_material_source(nullptr); }

  // Opens the stored blob with nothing but the master key file and the labels.
  std::string stored_seed_hex(const fs::path& dir) {
    // Opens the blob the way the signer stored it: an HKDF key from the master key file and fixed
    // labels, then open_message. The result "undecryptable" makes a mismatch fail as a readable
    // comparison.
    const SecretBytes master(read_file(dir / "agent_signing.master.key").value());
    const auto key = crypto::hkdf_sha256(as_bytes("MAPLE-tube-granary-w4"), master.expose(),
                                         as_bytes("identity.wallet_seed"), 32);
    auto opened = crypto::open_message(*key, read_file(dir / "agent_signing.identity.wallet_seed.blob").value());
    return opened ? to_hex(opened->expose()) : "undecryptable";
  }

  test::TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  fs::path home_ = tmp_ / "home";
  // KAVRO_DATA_DIR points into tmp_, where the master key and blob are expected unless a test sets
  // KAVRO_KEY_PATH.
  test::ScopedEnv data_env_{"KAVRO_DATA_DIR", data_.c_str()};
  test::ScopedEnv key_env_{"KAVRO_KEY_PATH", nullptr};
  test::ScopedEnv home_env_{"HOME", home_.c_str()};
  test::ScopedEnv xdg_env_{"XDG_DATA_HOME", nullptr};
  std::vector<std::uint8_t> seed_ = from_hex(test::kRfcSeed).value();
};

TEST_F(WalletSeedTest, SoftwareKeyDerivesTheSeedStoresItBesideTheKeyAndLoadsItAgain) {
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  auto first = signer.get_wallet_seed();
  ASSERT_TRUE(first);
  EXPECT_EQ(to_hex(first->expose()), kDerivedWalletSeed);
  EXPECT_EQ(stored_seed_hex(data_), kDerivedWalletSeed);
  // The first call finds no stored seed, derives one from the Ed25519 seed and stores it.
  EXPECT_TRUE(test::logged("get_wallet_seed: MIGRATION - derived wallet seed from Ed25519 seed"));
  EXPECT_EQ(LogRecorder::first("get_wallet_seed: generated and stored new wallet seed")->field("hardware_backed"),
            "false");

  auto second = signer.get_wallet_seed();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->equals(first->expose()));
  // The second call loads the stored seed, so the load message appears exactly once.
  EXPECT_EQ(LogRecorder::count("get_wallet_seed: loaded existing wallet seed"), 1u);
}

TEST_F(WalletSeedTest, NoIdentityKeyTouchesNothing) {
  MutableEd25519Signer signer("agent_signing");
  // Cleared after construction, so only get_wallet_seed's events are counted.
  LogRecorder::clear();
  EXPECT_FALSE(signer.get_wallet_seed());
  EXPECT_EQ(LogRecorder::first("get_wallet_seed: no identity key loaded")->level, log::Level::Warn);
  EXPECT_FALSE(fs::exists(data_ / "agent_signing.master.key"));
}

TEST_F(WalletSeedTest, TheKeyFilesDirectoryHoldsTheSeed) {
  const fs::path file = tmp_ / "keys" / "agent.key";
  // This inner variable overrides the fixture's for this test; the seed then goes to the key
  // file's parent directory.
  test::ScopedEnv k("KAVRO_KEY_PATH", file.c_str());
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  ASSERT_TRUE(signer.get_wallet_seed());
  EXPECT_EQ(stored_seed_hex(tmp_ / "keys"), kDerivedWalletSeed);
  EXPECT_FALSE(fs::exists(data_ / "agent_signing.identity.wallet_seed.blob"));
}

TEST_F(WalletSeedTest, WrongLengthSeedIsReplacedAndAnUnreadableOneIsKept) {
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  // Same directory and key id as the signer uses, so this store writes the very blob the signer
  // reads.
  auto store = SoftwareSecureBlobStorage::open(data_, "agent_signing").value();
  ASSERT_TRUE(store->store("identity.wallet_seed", std::vector<std::uint8_t>(16, 7)).ok());
  auto replaced = signer.get_wallet_seed();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(to_hex(replaced->expose()), kDerivedWalletSeed);
  // A stored value of 16 bytes is rejected for its length and overwritten with the derived 32-byte
  // seed.
  EXPECT_EQ(LogRecorder::first("get_wallet_seed: invalid wallet seed length")->field("len"), "16");

  const fs::path blob = data_ / "agent_signing.identity.wallet_seed.blob";
  auto damaged = read_file(blob).value();
  damaged[20] ^= 1;
  ASSERT_TRUE(write_file_atomic(blob, damaged).ok());
  // A blob that fails to open makes each call return nothing and leaves the file as it is; both
  // calls log the failure.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(signer.get_wallet_seed());
  EXPECT_EQ(read_file(blob).value(), damaged);
  EXPECT_EQ(LogRecorder::count("get_wallet_seed: failed to load wallet seed"), 2u);
}

TEST_F(WalletSeedTest, HardwareSecuredKeyGetsOneRandomSeedEvenFromConcurrentFirstCalls) {
  testing::set_tpm_wrapping_material_source(test::fake_tpm());
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  // An empty get_seed() means the wallet seed cannot be derived and must be random.
  ASSERT_FALSE(signer.get_seed());  // hardware-secured: the seed is not reachable from software

  // Two signers over the same files, as two handles of one process would hold them.
  MutableEd25519Signer other("agent_signing");
  // Half the threads use each object, so agreement has to hold across both objects and not only
  // within one.
  constexpr int kCallers = 8;
  // All callers are released together, so every first call races.
  std::barrier start(kCallers);
  std::vector<std::string> seeds(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      MutableEd25519Signer& s = i % 2 ? signer : other;
      start.arrive_and_wait();
      auto seed = s.get_wallet_seed();
      seeds[i] = seed ? to_hex(seed->expose()) : "none";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seeds) EXPECT_EQ(s, seeds[0]);
  EXPECT_NE(seeds[0], "none");
  // A random seed, not the software derivation, and exactly one generation message.
  EXPECT_NE(seeds[0], kDerivedWalletSeed);
  EXPECT_EQ(stored_seed_hex(data_), seeds[0]);
  EXPECT_EQ(LogRecorder::count("get_wallet_seed: generated new random wallet seed (hardware-backed key)"), 1u);
}

}  // namespace
}  // namespace kavro::keyring
