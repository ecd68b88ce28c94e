// The agent identity key: where it is stored, the load order (wrapped file first), import,
// sign, clear, the hardware marker and its repair, with real files in a temporary directory.
// "No TPM" is the build's own TPM step on this machine; the wrapped form uses the fake TPM step
// of identity_fakes.hpp, so that everything after the TPM's signature is exercised for real.
#include "kavro/keyring/mutable_ed25519_signer.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "identity_fakes.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/keyring/ed25519_key.hpp"
#include "test_support.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using test::LogRecorder;
using test::logged;

// Decodes a hex literal that the test knows to be valid, so no error path is handled.
std::vector<std::uint8_t> hex(std::string_view s) { return from_hex(s).value(); }

// Keeps only the permission bits (07777 masks off the file type), so a key file written with 0600
// compares equal to 0600u; a failed stat is reported as a test failure and, since st starts
// zeroed, returns 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Gives the literal "none" when there is no public key, so a missing key shows up readably in a
// failed comparison.
std::string pub_hex(MutableEd25519Signer& s) {
  auto pub = s.get_public_key();
  return pub ? to_hex(*pub) : std::string("none");
}

// Every test gets a fresh temporary directory: the ScopedEnv members point KAVRO_DATA_DIR and HOME
// into it and leave KAVRO_KEY_PATH and XDG_DATA_HOME unset, so key path resolution never reaches a
// real user's files.
class IdentityKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRecorder::install();
    LogRecorder::clear();
    fs::create_directories(home_);
  }
  // Later tests in the same process must meet the real TPM step again.
  void TearDown() override { testing::set_tpm_wrapping_material_source({}); }

  test::TempDir tmp_;
  // Members initialize in declaration order, so tmp_ exists before data_ and home_ are derived
  // from it, and data_ and home_ exist before the ScopedEnv members read their c_str().
  fs::path data_ = tmp_ / "data";
  fs::path home_ = tmp_ / "home";
  test::ScopedEnv data_env_{"KAVRO_DATA_DIR", data_.c_str()};
  test::ScopedEnv key_env_{"KAVRO_KEY_PATH", nullptr};
  test::ScopedEnv home_env_{"HOME", home_.c_str()};
  test::ScopedEnv xdg_env_{"XDG_DATA_HOME", nullptr};
  fs::path key_file_ = data_ / "agent_signing.key";
  fs::path wrapped_file_ = data_ / "agent_signing.ed25519.tpm";
  std::vector<std::uint8_t> seed_ = hex(test::kRfcSeed);
};

// With no fake installed the build's own TPM step runs and fails on this machine, so the import
// falls back to the plain key file; a second signer then loads that file and logs a failed
// migration attempt.
TEST_F(IdentityKeyTest, WithoutATpmAnImportedKeySignsAndIsFoundAgain) {
  {
    MutableEd25519Signer signer("agent_signing");
    EXPECT_TRUE(signer.hardware_available());  // the wrapper is built even without a TPM
    EXPECT_TRUE(fs::is_directory(data_));
    EXPECT_FALSE(signer.has_key());
    ASSERT_TRUE(signer.import_key(seed_).ok());
    EXPECT_TRUE(logged("TPM-backed import failed - falling back to software-only"));
    EXPECT_EQ(pub_hex(signer), test::kRfcPublic);
    // Signing the empty message with the RFC 8032 seed must give that standard's expected
    // signature, which pins the key bytes as well as the algorithm.
    auto sig = signer.sign({});
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(to_hex(*sig), test::kRfcEmptySignature);
    EXPECT_EQ(signer.key_path(), key_file_);
  }
  // Once the first signer is gone, the file holds exactly the raw 32-byte seed, readable and
  // writable by the owner only.
  EXPECT_EQ(to_hex(read_file(key_file_).value()), test::kRfcSeed);
  EXPECT_EQ(mode_of(key_file_), 0600u);
  EXPECT_FALSE(fs::exists(wrapped_file_));

  LogRecorder::clear();
  MutableEd25519Signer again("agent_signing");
  EXPECT_TRUE(again.has_key());
  EXPECT_EQ(pub_hex(again), test::kRfcPublic);
  EXPECT_TRUE(logged("Successfully loaded persisted Ed25519 key (software-only)"));
  EXPECT_TRUE(logged("Failed to migrate key to TPM-backed storage - will continue with software-only key"));
}

TEST_F(IdentityKeyTest, KeyFilePathFollowsTheEnvironment) {
  struct Case {
    const char* name;
    const char* key_path;
    const char* data_dir;
    const char* xdg;
    fs::path expected;
  };
  const std::string xdg = (tmp_ / "xdg").string();
  const std::string explicit_file = (tmp_ / "elsewhere" / "my.key").string();
  // KAVRO_KEY_PATH wins over KAVRO_DATA_DIR (the first row sets both) and is used as it stands; a
  // data dir is joined with <alias>.key, an empty one giving a path relative to the working
  // directory; with neither set, XDG_DATA_HOME/kavro-verify is used.
  const Case cases[] = {
      {"key path as it stands", explicit_file.c_str(), data_.c_str(), nullptr, explicit_file},
      {"data dir", nullptr, data_.c_str(), nullptr, key_file_},
      {"empty data dir is the working directory", nullptr, "", nullptr, "agent_signing.key"},
      {"user data dir", nullptr, nullptr, xdg.c_str(), tmp_ / "xdg" / "kavro-verify" / "agent_signing.key"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv k("KAVRO_KEY_PATH", c.key_path), d("KAVRO_DATA_DIR", c.data_dir), x("XDG_DATA_HOME", c.xdg);
    MutableEd25519Signer signer("agent_signing");
    EXPECT_EQ(signer.resolve_key_dir(), c.expected) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(tmp_ / "xdg" / "kavro-verify"));
}

// KAVRO_KEY_PATH moves only the plain seed file: the key_path field that the wrapper's constructor
// logs still points at the wrapped file in the data dir.
TEST_F(IdentityKeyTest, AKeyPathFileHoldsTheSeedWhileTheWrappedFormStaysInTheDataDir) {
  const fs::path file = tmp_ / "keys" / "agent.key";
  test::ScopedEnv k("KAVRO_KEY_PATH", file.c_str());
  testing::set_tpm_wrapping_material_source(test::no_tpm());
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  EXPECT_EQ(to_hex(read_file(file).value()), test::kRfcSeed);
  EXPECT_FALSE(fs::exists(key_file_));
  EXPECT_TRUE(logged("TpmWrappedEd25519Signer::new"));
  const auto created = logged("TpmWrappedEd25519Signer::new");
  ASSERT_TRUE(created);
  // Formatted, not concatenated: GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside
  // std::string's insert for "\"" + path, which cannot happen.
  EXPECT_EQ(created->field("key_path"), fmt::format("\"{}\"", wrapped_file_.string()));
}

TEST_F(IdentityKeyTest, AWrongLengthChangesNothing) {
  {
    MutableEd25519Signer signer("agent_signing");
    ASSERT_TRUE(signer.import_key(seed_).ok());
    // Seeds of 0, 31 and 33 bytes are each refused with an error naming the length, and neither
    // the key in memory nor the file on disk changes.
    for (std::size_t len : {0u, 31u, 33u}) {
      auto refused = signer.import_key(std::vector<std::uint8_t>(len, 1));
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().to_string(), fmt::format("Invalid key: Ed25519 key must be 32 bytes, got {} bytes", len));
    }
    EXPECT_EQ(pub_hex(signer), test::kRfcPublic);
  }
  EXPECT_EQ(to_hex(read_file(key_file_).value()), test::kRfcSeed);
}

// A 33-byte key file only produces a warning at construction; the signer starts without a key
// instead of failing.
TEST_F(IdentityKeyTest, AKeyFileOfTheWrongSizeIsReportedAndNotUsed) {
  fs::create_directories(data_);
  test::write_text(key_file_, std::string(33, 'k'));
  MutableEd25519Signer signer("agent_signing");
  auto warn = logged("Failed to load persisted key (will start fresh)");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("error"), "Invalid key: Key file has invalid size: 33 (expected 32)");
  EXPECT_FALSE(signer.has_key());
  EXPECT_EQ(signer.get_public_key(), std::nullopt);
}

TEST_F(IdentityKeyTest, AnOpenKeyFileIsClosedUpWhenLoaded) {
  fs::create_directories(data_);
  ASSERT_TRUE(write_file_atomic(key_file_, seed_, 0644).ok());
  // Confirming 0644 first shows that the later 0600 can only come from loading the key.
  ASSERT_EQ(mode_of(key_file_), 0644u);
  MutableEd25519Signer signer("agent_signing");
  EXPECT_EQ(pub_hex(signer), test::kRfcPublic);
  EXPECT_EQ(mode_of(key_file_), 0600u);
}

// The key file is replaced in one rename: when the new file cannot be written completely the
// old key stays on disk intact, and the new key still works for this process.
TEST_F(IdentityKeyTest, AFailedWriteKeepsTheOldKeyFileWhole) {
  fs::create_directories(data_);
  const std::vector<std::uint8_t> old_seed(32, 0x42);
  ASSERT_TRUE(write_file_atomic(key_file_, old_seed).ok());
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.has_key());

  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ was ignored just above so that going past the file size limit makes the write fail
  // with EFBIG (os error 27) instead of killing the test process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  tight.rlim_cur = 16;  // half a seed: a write in place would leave a 16-byte key file
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The limit is lowered only around import_key and put back right after, so the checks below run
  // under the normal limit.
  auto imported = signer.import_key(seed_);
  ::setrlimit(RLIMIT_FSIZE, &old);

  // The import still succeeds: the new key is live in memory although persisting it failed, and
  // the error log records why.
  ASSERT_TRUE(imported.ok());
  auto error = logged("Key imported to memory but persistence FAILED. Key will be lost when process exits!");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->field("error"), "Storage failed: Failed to write key file: File too large (os error 27)");
  EXPECT_EQ(pub_hex(signer), test::kRfcPublic);
  EXPECT_EQ(read_file(key_file_).value(), old_seed);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(IdentityKeyTest, ClearKeyRemovesTheKeyAndItsFile) {
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  // Clearing the log right before clear_key keeps construction and import messages out of the
  // checks that follow.
  LogRecorder::clear();
  ASSERT_TRUE(signer.clear_key().ok());
  EXPECT_FALSE(fs::exists(key_file_));
  EXPECT_FALSE(logged("for key storage")) << "the recorded path is used; the environment is not asked again";
  EXPECT_TRUE(logged("Key cleared from memory and deleted from storage"));
  EXPECT_FALSE(signer.has_key());
  EXPECT_EQ(signer.get_public_key(), std::nullopt);
  EXPECT_EQ(signer.get_seed(), std::nullopt);
  auto sig = signer.sign(as_bytes("x"));
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().to_string(), "Key not found: agent_signing");

  // A second clear on a signer with no key still succeeds and reports that no persisted key was
  // there.
  LogRecorder::clear();
  ASSERT_TRUE(signer.clear_key().ok());
  EXPECT_TRUE(logged("Key cleared from memory (no persisted key to delete)"));
}

// KAVRO_KEY_PATH names a non-empty directory: reading it as a key fails at construction, and
// clear_key still returns success, logs that removal failed and leaves the directory and its
// contents in place.
TEST_F(IdentityKeyTest, AKeyFileThatCannotBeRemovedIsReportedNotReturned) {
  const fs::path dir_in_the_way = tmp_ / "key-is-a-directory";
  fs::create_directories(dir_in_the_way / "inside");
  test::ScopedEnv k("KAVRO_KEY_PATH", dir_in_the_way.c_str());
  MutableEd25519Signer signer("agent_signing");
  EXPECT_TRUE(logged("Failed to read key file"));
  ASSERT_TRUE(signer.clear_key().ok());
  EXPECT_TRUE(logged("Key cleared from memory but failed to delete from storage"));
  EXPECT_TRUE(fs::exists(dir_in_the_way / "inside"));
}

// After poison_lock every mutating call reports the lock as an error instead of throwing, queries
// answer as if there were no key, diagnostics print an empty alias, and the key file stays on
// disk.
TEST_F(IdentityKeyTest, APoisonedLockRefusesWithoutThrowing) {
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  testing::poison_lock(signer, "software_signer");
  EXPECT_FALSE(signer.has_key());
  EXPECT_EQ(signer.get_public_key(), std::nullopt);
  EXPECT_EQ(signer.sign({}).error().to_string(), "Platform error: Lock poisoned");
  EXPECT_EQ(signer.clear_key().error().to_string(), "Platform error: Lock poisoned");
  EXPECT_EQ(signer.import_key(seed_).error().to_string(), "Platform error: Lock poisoned");
  EXPECT_NE(signer.diagnostics().find("- alias: \n"), std::string::npos);
  EXPECT_TRUE(fs::exists(key_file_));
}

// With KAVRO_DATA_DIR unset and XDG_DATA_HOME set, the storage path comes from XDG; both unset
// variables print as None.
TEST_F(IdentityKeyTest, DiagnosticsDescribeTheSettings) {
  test::ScopedEnv d("KAVRO_DATA_DIR", nullptr);
  test::ScopedEnv x("XDG_DATA_HOME", (tmp_ / "xdg").c_str());
  MutableEd25519Signer signer("agent_signing");
  const std::string path = (tmp_ / "xdg" / "kavro-verify" / "agent_signing.key").string();
  EXPECT_EQ(signer.diagnostics(),
            "MutableEd25519Signer diagnostics:\n- alias: agent_signing\n- has_key: false\n"
            "- hardware_backed: true - ENABLED (AES-256-GCM via TPM-derived key)\n- storage_path: Some(\"" +
                path + "\")\n- KAVRO_KEY_PATH: None\n- KAVRO_DATA_DIR: None");
}

// One thread keeps importing while three sign; every signature must verify under one of the two
// public keys, so a signature made with a half-replaced key would count as a mismatch.
TEST_F(IdentityKeyTest, ConcurrentImportsAndSignaturesAlwaysMatchAWholeKey) {
  MutableEd25519Signer signer("agent_signing");
  const std::vector<std::uint8_t> other(32, 0x11);
  const auto pub_a = Ed25519Key::from_seed(seed_)->public_key;
  const auto pub_b = Ed25519Key::from_seed(other)->public_key;
  ASSERT_TRUE(signer.import_key(seed_).ok());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (t == 0) {
          // Odd i imports seed_ and even i the other seed, so the key changes on every step.
          ASSERT_TRUE(signer.import_key(i % 2 ? seed_ : other).ok());
          continue;
        }
        const std::string msg = "message " + std::to_string(i);
        auto sig = signer.sign(as_bytes(msg));
        ASSERT_TRUE(sig.ok());
        // Only a signature that fails under both keys counts, because either key may be the
        // current one when sign runs.
        const bool a = crypto::ed25519_verify(pub_a, as_bytes(msg), *sig).value();
        const bool b = crypto::ed25519_verify(pub_b, as_bytes(msg), *sig).value();
        if (!a && !b) ++mismatches;
        EXPECT_TRUE(signer.has_key());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(read_file(key_file_).value().size(), 32u);
}

// ---- the wrapped (hardware-secured) form ----

TEST_F(IdentityKeyTest, WithATpmTheSeedLivesOnlyInTheWrappedFile) {
  // The fake TPM step lets the wrapped import succeed, so the seed is written only in wrapped form
  // and get_seed returns nothing.
  testing::set_tpm_wrapping_material_source(test::fake_tpm());
  {
    MutableEd25519Signer signer("agent_signing");
    ASSERT_TRUE(signer.import_key(seed_).ok());
    EXPECT_TRUE(fs::exists(wrapped_file_));
    EXPECT_FALSE(fs::exists(key_file_));
    EXPECT_EQ(signer.get_seed(), std::nullopt);
    EXPECT_TRUE(signer.has_key());
    EXPECT_EQ(pub_hex(signer), test::kRfcPublic);
    EXPECT_EQ(to_hex(signer.sign({}).value()), test::kRfcEmptySignature);
  }
  // Loading needs no TPM.
  testing::set_tpm_wrapping_material_source(test::no_tpm());
  LogRecorder::clear();
  // The fresh signer loads from the wrapped file and sets a hardware marker whose suffix is the
  // first four bytes of the public key in hex.
  MutableEd25519Signer again("agent_signing");
  EXPECT_TRUE(logged("TPM-backed Ed25519 key loaded successfully (AES-256-GCM via TPM)"));
  const auto marker = logged("Setting hardware key marker");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->field("marker"), "\"HARDWARE_SECURED:d75a9801\"");
  EXPECT_EQ(pub_hex(again), test::kRfcPublic);
}

// At construction a plain key file is migrated into a wrapped file when the TPM step succeeds; the
// plain file is left in place and noted in the log, and the public key is then served by the TPM
// wrapper.
TEST_F(IdentityKeyTest, ASoftwareKeyMigratesToTheWrappedFormAndKeepsItsFile) {
  fs::create_directories(data_);
  ASSERT_TRUE(write_file_atomic(key_file_, seed_).ok());
  testing::set_tpm_wrapping_material_source(test::fake_tpm());
  MutableEd25519Signer signer("agent_signing");
  EXPECT_TRUE(logged("\u2713 Software key migrated to TPM-backed storage successfully"));
  EXPECT_TRUE(logged("Note: Old plaintext key file still exists at " + key_file_.string()));
  EXPECT_TRUE(fs::exists(wrapped_file_));
  EXPECT_TRUE(fs::exists(key_file_));
  EXPECT_TRUE(signer.get_seed().has_value());  // migration sets no marker
  EXPECT_EQ(pub_hex(signer), test::kRfcPublic);
  EXPECT_TRUE(logged("get_public_key from TPM wrapper"));
}

TEST_F(IdentityKeyTest, AnUndecryptableWrappedFileFallsBackToTheSoftwareKey) {
  testing::set_tpm_wrapping_material_source(test::fake_tpm());
  {
    MutableEd25519Signer signer("agent_signing");
    // The wrapped key comes from a different seed than the plain file written below, so matching
    // the RFC public key later shows that the software key was the one used.
    ASSERT_TRUE(signer.import_key(std::vector<std::uint8_t>(32, 9)).ok());
  }
  auto wrapped = read_file(wrapped_file_).value();
  wrapped.back() ^= 1;
  ASSERT_TRUE(write_file_atomic(wrapped_file_, wrapped).ok());
  ASSERT_TRUE(write_file_atomic(key_file_, seed_).ok());

  LogRecorder::clear();
  MutableEd25519Signer signer("agent_signing");
  EXPECT_TRUE(logged("TPM-backed key exists but failed to load - will try software fallback"));
  // Migration is skipped because a wrapped file exists, even though it cannot be decrypted.
  EXPECT_TRUE(logged("TPM-backed key already exists, no migration needed"));
  EXPECT_EQ(pub_hex(signer), test::kRfcPublic);
  EXPECT_TRUE(logged("TPM key access failed, trying software"));
  EXPECT_EQ(to_hex(signer.sign({}).value()), test::kRfcEmptySignature);
}

// With the marker set and the wrapped file removed, has_key stays true, but the public key and
// signing are refused and no repair is tried, so no new wrapped file appears.
TEST_F(IdentityKeyTest, AMarkerWithoutItsWrappedFileRefusesAndDoesNotRepair) {
  testing::set_tpm_wrapping_material_source(test::fake_tpm());
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  fs::remove(wrapped_file_);
  EXPECT_TRUE(signer.has_key());
  EXPECT_EQ(signer.get_public_key(), std::nullopt);
  EXPECT_TRUE(logged("get_public_key called but hardware marker is set - use hardware path instead"));
  auto sig = signer.sign({});
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().to_string(),
            "Hardware security error: Key is secured by hardware key (marker=HARDWARE_SECURED:d75a9801) but hardware "
            "access failed");
  EXPECT_FALSE(fs::exists(wrapped_file_));
  EXPECT_FALSE(logged("Self-healed"));
}

TEST_F(IdentityKeyTest, AStaleMarkerIsRepairedWithANewKey) {
  testing::set_tpm_wrapping_material_source(test::fake_tpm());
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  auto wrapped = read_file(wrapped_file_).value();
  wrapped[wrapped.size() - 20] ^= 1;  // inside the ciphertext
  ASSERT_TRUE(write_file_atomic(wrapped_file_, wrapped).ok());
  // The signer must read the altered file again instead of using its cached key; that file no
  // longer decrypts, so sign clears the stale marker, makes and wraps a new key and signs with it,
  // which changes the identity and the wrapped file's bytes.
  testing::forget_wrapped_key_cache(signer);

  auto sig = signer.sign(as_bytes("after repair"));
  ASSERT_TRUE(sig.ok()) << sig.error().to_string();
  EXPECT_TRUE(logged("Clearing stale hardware marker - TPM key no longer accessible (sign)."));
  EXPECT_TRUE(logged("Self-healed: new TPM-backed key generated after stale marker (sign)"));
  const auto pub = signer.get_public_key();
  ASSERT_TRUE(pub);
  EXPECT_NE(to_hex(*pub), test::kRfcPublic);  // the identity changed
  EXPECT_TRUE(crypto::ed25519_verify(*pub, as_bytes("after repair"), *sig).value());
  EXPECT_NE(read_file(wrapped_file_).value(), wrapped);
}

// Here the repair itself meets no TPM: the first get_public_key returns nothing although the
// repair made a new key, the broken wrapped file is gone, and the second call returns that key,
// now held in the plain file.
TEST_F(IdentityKeyTest, ARepairWithoutATpmFallsBackToASoftwareKey) {
  testing::set_tpm_wrapping_material_source(test::fake_tpm());
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  test::write_text(wrapped_file_, "TPM2 but not a key file at all, long enough to parse");
  testing::forget_wrapped_key_cache(signer);
  testing::set_tpm_wrapping_material_source(test::no_tpm());  // the repair's import meets no TPM

  EXPECT_EQ(signer.get_public_key() /* repaired, but the new key is not wrapped */, std::nullopt);
  EXPECT_TRUE(logged("Self-healed: new TPM-backed key generated after stale marker (get_public_key)"));
  EXPECT_FALSE(fs::exists(wrapped_file_));
  const auto pub = signer.get_public_key();
  ASSERT_TRUE(pub);
  EXPECT_NE(to_hex(*pub), test::kRfcPublic);
  EXPECT_TRUE(fs::exists(key_file_));
}

// A wrapped file with another header is renamed to .rejected at construction and the signer starts
// without a key; a later import with a TPM step writes a new wrapped file.
TEST_F(IdentityKeyTest, AWrappedFileWithAnotherHeaderIsSetAsideAndReplacedByTheNextImport) {
  fs::create_directories(data_);
  test::write_text(wrapped_file_, "TPM1 and the rest of an old file");
  MutableEd25519Signer signer("agent_signing");
  EXPECT_TRUE(logged("Legacy TPM key format detected - will auto-migrate on next import"));
  EXPECT_FALSE(signer.has_key());
  fs::path aside = wrapped_file_;
  aside += ".rejected";
  EXPECT_EQ(test::read_text(aside), "TPM1 and the rest of an old file");
  testing::set_tpm_wrapping_material_source(test::fake_tpm());
  MutableEd25519Signer fresh("agent_signing");
  ASSERT_TRUE(fresh.import_key(seed_).ok());
  // The 5, 3 and 64 match the sizes of the private blob, public blob and signature that fake_tpm
  // returns.
  EXPECT_EQ(read_file(wrapped_file_).value().size(), 80u + 5 + 3 + 64);
}

}  // namespace
}  // namespace kavro::keyring
