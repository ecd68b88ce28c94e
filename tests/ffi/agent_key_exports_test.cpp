// The six agent-key exports and kavro_verify_get_diagnostics through the C interface, with the
// key in real files of a temporary data directory (no TPM on this machine: the key file form).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_key_test_support.hpp"
#include "kavro/common/files.hpp"
#include "kavro/core/digest.hpp"
#include "lib/ffi_support.hpp"

namespace kavro::ffi {
namespace {

using test::AgentKeyFixture;

using AgentKeyExports = AgentKeyFixture;

TEST_F(AgentKeyExports, AnImportedKeySignsLikeRfc8032AndIsLoadedByTheNextHandle) {
  KavroVerifyHandle* h = open();
  EXPECT_EQ(kavro_verify_has_key(h), 0);
  const auto seed = rfc_seed();
  // Imports a 32-byte seed; 0 means success.
  ASSERT_EQ(kavro_verify_import_key(h, seed.data(), seed.size()), 0);
  EXPECT_TRUE(log_.contains("Ed25519 key imported successfully"));
  EXPECT_EQ(kavro_verify_has_key(h), 1);
  EXPECT_EQ(public_key_hex(h), test::kRfcPublic);

  const uint8_t empty = 0;
  uint8_t* sig = nullptr;
  size_t sig_len = 0;
  ASSERT_EQ(kavro_verify_sign_ed25519(h, &empty, 0, &sig, &sig_len), 0);
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(sig, sig_len)), test::kRfcEmptySignature);
  // Buffers handed out by the library are released with kavro_verify_free.
  kavro_verify_free(sig);

  // The key file holds the raw 32-byte seed.
  EXPECT_EQ(to_hex(read_file(key_file_).value()), test::kRfcSeed);
  struct stat st {};
  ASSERT_EQ(::stat(key_file_.c_str(), &st), 0);
  // The mask 07777 also catches setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  close(h);

  log_.clear();
  // A fresh handle must load the file directly, without logging any fallback search.
  KavroVerifyHandle* again = open();
  EXPECT_TRUE(log_.contains("\u2713 Vodoro key loaded from persistent storage at Some(\"" + key_file_.string() + "\")"));
  EXPECT_FALSE(log_.contains_prefix("Found agent key"));
  EXPECT_FALSE(log_.contains("No agent_signing.key found in any standard location"));
  EXPECT_EQ(kavro_verify_has_key(again), 1);
  EXPECT_EQ(public_key_hex(again), test::kRfcPublic);
}

// Loading a key file closes it to group and others and never opens it further for its owner.
TEST_F(AgentKeyExports, LoadingAKeyFileOnlyRemovesAccess) {
  const struct {
    mode_t before;
    mode_t after;
  } rows[] = {{0400, 0400}, {0644, 0600}, {0600, 0600}, {0640, 0600}, {0604, 0600}, {0700, 0700}};
  const auto seed = rfc_seed();
  std::filesystem::create_directories(data_);
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << row.before);
    // The key file is removed first, so the write makes a new file and chmod then sets exactly the
    // mode under test.
    std::filesystem::remove(key_file_);
    test::write_text(key_file_, std::string(seed.begin(), seed.end()));
    ASSERT_EQ(::chmod(key_file_.c_str(), row.before), 0);
    KavroVerifyHandle* h = open();
    EXPECT_EQ(public_key_hex(h), test::kRfcPublic);
    struct stat st {};
    ASSERT_EQ(::stat(key_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.after);
    close(h);
  }
}

TEST_F(AgentKeyExports, InitLogsTheSignerBetweenSnapshotAndReady) {
  open();
  // The whole diagnostics block, embedded newlines included, must appear as one log entry.
  const std::string diagnostics = "MutableEd25519Signer diagnostics:\n- alias: agent_signing\n- has_key: false\n"
                                  "- hardware_backed: true - ENABLED (AES-256-GCM via TPM-derived key)\n"
                                  "- storage_path: Some(\"" + key_file_.string() + "\")\n- KAVRO_KEY_PATH: None\n"
                                  "- KAVRO_DATA_DIR: Some(\"" + data_.string() + "\")";
  const std::string ordered[] = {
      "VERIFY Ed25519 signer initialized",
      diagnostics,
      "No persisted Vodoro key found. Key will be stored at Some(\"" + key_file_.string() + "\") after import.",
      "No agent_signing.key found in any standard location",
      "KAVROVerify FFI init complete \u2014 handle ready",
  };
  // Each search starts past the previous match, so the lines must appear in this order.
  int at = 0;
  for (const auto& line : ordered) {
    const int found = log_.index_of(line, at);
    ASSERT_GE(found, 0) << "missing or out of order: " << line;
    at = found + 1;
  }
}

TEST_F(AgentKeyExports, WrongArgumentsAndAMissingKeyGiveTheirCodes) {
  KavroVerifyHandle* h = open();
  const auto seed = rfc_seed();
  // The sentinel pointer and length show whether a failing call writes output; they are only
  // compared, never dereferenced.
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1);  // must stay untouched
  size_t out_len = 77;
  const uint8_t data = 0;
  struct Case {
    const char* name;
    int32_t code;
    int32_t expected;
    std::string line;
  };
  // The calls run in list order while the array is initialized.
  const Case cases[] = {
      {"31 bytes", kavro_verify_import_key(h, seed.data(), 31), -1, "import_key: invalid key length 31 (expected 32)"},
      {"33 bytes", kavro_verify_import_key(h, seed.data(), 33), -1, "import_key: invalid key length 33 (expected 32)"},
      {"null key data", kavro_verify_import_key(h, nullptr, 32), -1, "import_key: null handle or key_data"},
      {"null handle", kavro_verify_has_key(nullptr), -1, "has_key: null handle"},
      {"generate, null handle", kavro_verify_generate_key(nullptr), -1, "generate_key: null handle"},
      {"delete, null handle", kavro_verify_delete_key(nullptr), -1, "delete_key: null handle"},
      {"public key, null out_len", kavro_verify_get_ed25519_public_key(h, &out, nullptr), -1,
       "get_ed25519_public_key: null arguments"},
      {"sign, null data", kavro_verify_sign_ed25519(h, nullptr, 0, &out, &out_len), -1, "sign_ed25519: null arguments"},
      {"no key: public key", kavro_verify_get_ed25519_public_key(h, &out, &out_len), -3,
       "get_ed25519_public_key: no key loaded"},
      {"no key: sign", kavro_verify_sign_ed25519(h, &data, 1, &out, &out_len), -3,
       "Ed25519 signing failed: Key not found: agent_signing"},
      {"diagnostics, null out_len", kavro_verify_get_diagnostics(h, &out, nullptr), -1,
       "get_diagnostics: null arguments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, c.expected) << c.name;
    EXPECT_TRUE(log_.contains(c.line)) << c.name << ": " << c.line;
  }
  EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1));
  EXPECT_EQ(out_len, 77u);
  // None of the failed imports left a key behind.
  EXPECT_EQ(kavro_verify_has_key(h), 0);
}

TEST_F(AgentKeyExports, EverySixRefuseWhileAnAttestationRuns) {
  KavroVerifyHandle* h = open();
  const auto seed = rfc_seed();
  uint8_t* out = nullptr;
  size_t out_len = 0;
  {
    // While the guard lives, the gate is checked before any argument, so a null handle or a
    // 31-byte key gives -100 rather than -1.
    AttestationRunningGuard running;
    log_.clear();
    EXPECT_EQ(kavro_verify_has_key(nullptr), -100);
    EXPECT_EQ(kavro_verify_generate_key(h), -100);
    EXPECT_EQ(kavro_verify_import_key(h, seed.data(), 31), -100);
    EXPECT_EQ(kavro_verify_delete_key(nullptr), -100);
    EXPECT_EQ(kavro_verify_get_ed25519_public_key(h, nullptr, nullptr), -100);
    EXPECT_EQ(kavro_verify_sign_ed25519(h, seed.data(), 1, &out, &out_len), -100);
    for (const char* op : {"has_key", "generate_key", "import_key", "delete_key", "get_ed25519_public_key", "sign_ed25519"}) {
      EXPECT_TRUE(log_.contains(std::string(op) + ": attestation in progress, returning ATTESTATION_IN_PROGRESS (-100)"))
          << op;
    }
    // Exactly six lines are logged, so no argument-error message was written on top of the gate
    // messages.
    EXPECT_EQ(log_.lines().size(), 6u);
    uint8_t* diag = nullptr;
    size_t diag_len = 0;
    EXPECT_EQ(kavro_verify_get_diagnostics(h, &diag, &diag_len), 0);  // not gated
    kavro_verify_free(diag);
  }
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_len, 0u);
  // No key file exists, which shows generate did nothing while gated.
  EXPECT_FALSE(std::filesystem::exists(key_file_));
}

TEST_F(AgentKeyExports, GenerateMakesAKeyOnceAndKeepsIt) {
  KavroVerifyHandle* h = open();
  ASSERT_EQ(kavro_verify_generate_key(h), 0);
  EXPECT_EQ(kavro_verify_has_key(h), 1);
  const std::string first = public_key_hex(h);
  ASSERT_EQ(first.size(), 64u);
  // The fingerprint is SHA-256 over the 32 raw public-key bytes, in hex.
  const std::string fingerprint = core::sha256_hex(from_hex(first).value());
  // No TPM holds the key: it lives in the plain key file.
  EXPECT_TRUE(log_.contains("Ed25519 key generated successfully, fingerprint=\"" + fingerprint +
                            "\", hardware_backed=false"));
  EXPECT_EQ(read_file(key_file_).value().size(), 32u);

  log_.clear();
  // A second generate still returns 0 but leaves the key unchanged.
  ASSERT_EQ(kavro_verify_generate_key(h), 0);
  EXPECT_TRUE(log_.contains("generate_key: key already exists, delete first if you want a new one"));
  EXPECT_EQ(public_key_hex(h), first);
}

TEST_F(AgentKeyExports, DeleteRemovesTheKeyAndItsFileAndToleratesNoKey) {
  KavroVerifyHandle* h = open();
  // Deleting when there is no key succeeds and logs the in-memory clear.
  ASSERT_EQ(kavro_verify_delete_key(h), 0);
  EXPECT_TRUE(log_.contains("Key cleared from memory (no persisted key to delete)"));
  EXPECT_TRUE(log_.contains("Ed25519 key deleted successfully"));

  const auto seed = rfc_seed();
  ASSERT_EQ(kavro_verify_import_key(h, seed.data(), seed.size()), 0);
  ASSERT_TRUE(std::filesystem::exists(key_file_));
  ASSERT_EQ(kavro_verify_delete_key(h), 0);
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  EXPECT_EQ(kavro_verify_has_key(h), 0);
  // The fixture helper reports the -3 no-key code as text.
  EXPECT_EQ(public_key_hex(h), "code -3");
}

TEST_F(AgentKeyExports, DiagnosticsAreHandedOutWithoutTerminator) {
  KavroVerifyHandle* h = open();
  const auto seed = rfc_seed();
  ASSERT_EQ(kavro_verify_import_key(h, seed.data(), seed.size()), 0);
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(kavro_verify_get_diagnostics(h, &out, &len), 0);
  // The output is not null-terminated, so the string is built from len.
  const std::string text(reinterpret_cast<const char*>(out), len);
  kavro_verify_free(out);
  EXPECT_TRUE(text.starts_with("MutableEd25519Signer diagnostics:\n- alias: agent_signing\n- has_key: true\n")) << text;
  EXPECT_TRUE(text.ends_with("- KAVRO_DATA_DIR: Some(\"" + data_.string() + "\")")) << text;
  // The logged byte count must equal the length handed out.
  EXPECT_TRUE(log_.contains("Diagnostics returned (" + std::to_string(len) + " bytes)"));
}

}  // namespace
}  // namespace kavro::ffi
