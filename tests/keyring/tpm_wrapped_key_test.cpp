// The TPM-wrapped identity key file: its byte layout and error texts, and the wrapper's import,
// load, cache, check and delete. The TPM's part is faked (identity_fakes.hpp); everything after
// it (key derivation, encryption, file writing and reading) is real.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "identity_fakes.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/crypto/aes_gcm.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "kavro/keyring/tpm_wrapped_key_file.hpp"
#include "test_support.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using test::LogRecorder;
using test::logged;

// Unwraps with value(), so a literal that from_hex rejects stops the test with an exception
// instead of quietly giving fewer bytes.
std::vector<std::uint8_t> hex(std::string_view s) { return from_hex(s).value(); }

// A file that cannot be read throws here, so a missing file surfaces at the read rather than as a
// later size mismatch.
std::vector<std::uint8_t> read_bytes(const fs::path& p) { return read_file(p).value(); }

void write_bytes(const fs::path& p, std::span<const std::uint8_t> b) {
  // Opening with trunc replaces the whole old content, which the damage loop relies on when it
  // rewrites the same path every round.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Little-endian, lowest byte first: 64 gives 40 00 00 00, the signature length the layout test
// reads at offset 24.
std::vector<std::uint8_t> u32le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A file image assembled by hand: magic, version, then the three length-prefixed parts and a
// payload of `payload` bytes.
std::vector<std::uint8_t> hand_made(std::string_view magic, std::uint32_t version, std::uint32_t p, std::uint32_t q,
                                    std::uint32_t s, std::size_t payload) {
  // Layout as built: magic at 0, version at 4, private length at 8, then each part's bytes after
  // its length. With p = 4, q = 4, s = 64 and payload 48 the image is 20 + 4 + 4 + 64 + 48 = 140
  // bytes.
  std::vector<std::uint8_t> f(magic.begin(), magic.end());
  auto append = [&f](const std::vector<std::uint8_t>& b) { f.insert(f.end(), b.begin(), b.end()); };
  append(u32le(version));
  append(u32le(p));
  // Each part gets its own fill byte, so a part that is read from the wrong offset shows up as the
  // wrong byte value.
  f.resize(f.size() + p, 0xAA);
  append(u32le(q));
  f.resize(f.size() + q, 0xBB);
  append(u32le(s));
  f.resize(f.size() + s, 0xCC);
  // Nonce and sealed bytes are one undivided run here; only the parser splits them.
  f.resize(f.size() + payload, 0xDD);
  return f;
}

TEST(WrappedKeyFile, EncodesTheDocumentedLayoutAndParsesItBack) {
  const std::vector<std::uint8_t> priv(5, 1), pub(3, 2), sig(64, 3), nonce(12, 4), sealed(48, 5);
  const SecretBytes image = encode_wrapped_key_file(priv, pub, sig, nonce, sealed);
  // The fixed 80 bytes are the 20-byte header of magic, version and three lengths, a 12-byte nonce
  // and 48 sealed bytes; with P = 5, Q = 3 and S = 64 the total is 152.
  ASSERT_EQ(image.size(), 80u + 5 + 3 + 64);
  const auto b = image.expose();
  EXPECT_EQ(to_hex(b.first(12)), to_hex(hex("54504d32" "02000000" "05000000")));
  // Offset 17 is 12 + 5: the public length follows the five private bytes.
  EXPECT_EQ(to_hex(b.subspan(17, 4)), "03000000");
  // Offset 24 is 17 + 4 + 3: the signature length, 64, follows the three public bytes.
  EXPECT_EQ(to_hex(b.subspan(24, 4)), "40000000");
  auto parts = parse_wrapped_key_file(b);
  ASSERT_TRUE(parts.ok()) << parts.error();
  EXPECT_EQ(to_hex(parts->private_blob), to_hex(priv));
  EXPECT_EQ(to_hex(parts->public_blob), to_hex(pub));
  // The parsed part named key_material carries the signature bytes given to the encoder.
  EXPECT_EQ(to_hex(parts->key_material), to_hex(sig));
  EXPECT_EQ(to_hex(parts->nonce), to_hex(nonce));
  EXPECT_EQ(to_hex(parts->sealed), to_hex(sealed));
}

TEST(WrappedKeyFile, NamesTheFirstThingWrongInADamagedFile) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string text;
  };
  const std::string v1 =
      "TPM file format v1 detected. This format has a bug where ECDSA signatures are non-deterministic, causing key "
      "decryption to fail across sessions. Key must be re-imported with v1.2.4+. Delete the existing .tpm file and "
      "re-import the key.";
  const std::string bad_magic =
      "Invalid TPM file magic. Legacy format detected - key must be re-imported. Delete the existing .tpm file and "
      "re-import the key.";
  // Declares a private blob of 2^32 - 1 bytes in a file of 60: the sums must not wrap.
  auto huge_private_length = [] {
    auto f = hand_made("TPM2", 2, 0, 0, 0, 48);
    const auto len = u32le(0xFFFFFFFF);
    // Bytes 8 to 11 are the private length, right after the magic and the version.
    std::copy(len.begin(), len.end(), f.begin() + 8);
    return f;
  };
  auto truncated = [](std::size_t keep) {
    // Field offsets in this 140-byte image: private data 12 to 15, public length 16 to 19, public
    // data 20 to 23, signature length 24 to 27, signature data 28 to 91. Each keep value below
    // ends inside the field its case names, for example 14 cuts the private data after two bytes.
    auto f = hand_made("TPM2", 2, 4, 4, 64, 48);
    f.resize(keep);
    return f;
  };
  // The order of the cases follows the order of the checks: size first, then magic, then version,
  // then each length and its data, then the payload. The TPM1 magic gets its own text, and any
  // other magic gets the generic one. The minimum of 28 is a 12-byte nonce plus a 16-byte GCM tag.
  const Case cases[] = {
      {"empty", {}, "TPM file too short: 0 bytes"},
      {"ten bytes", std::vector<std::uint8_t>(10, 'T'), "TPM file too short: 10 bytes"},
      {"v1 magic", hand_made("TPM1", 2, 4, 4, 64, 48), v1},
      {"other magic", hand_made("XPM2", 2, 4, 4, 64, 48), bad_magic},
      {"version 3", hand_made("TPM2", 3, 4, 4, 64, 48),
       "Unsupported TPM file version: 3 (expected 2). Key must be re-imported with the current version."},
      {"private blob cut", truncated(14), "TPM file truncated (private blob data)"},
      {"public length cut", truncated(18), "TPM file truncated (public blob length)"},
      {"public blob cut", truncated(21), "TPM file truncated (public blob data)"},
      {"signature length cut", truncated(26), "TPM file truncated (signature length)"},
      {"signature cut", truncated(60), "TPM file truncated (signature data)"},
      {"payload of 27", hand_made("TPM2", 2, 4, 4, 64, 27), "Encrypted data too short: 27 bytes (min 28)"},
      {"length near 2^32", huge_private_length(), "TPM file truncated (private blob data)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_wrapped_key_file(c.file);
    // ASSERT stops at the first case that parses and names it, since error() would be meaningless
    // on a success.
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error(), c.text) << c.name;
  }
  // Zero-length blobs with a 28-byte payload parse, so the 27-byte case fails only on its payload
  // size.
  EXPECT_TRUE(parse_wrapped_key_file(hand_made("TPM2", 2, 0, 0, 0, 28)).ok());
}

class WrappedKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing after installing means logged() sees only this test's events; the fake TPM source
    // is set before any signer is created.
    LogRecorder::install();
    LogRecorder::clear();
    testing::set_tpm_wrapping_material_source(test::fake_tpm());
  }

  // Each call builds a new signer over dir_, with no cache from an earlier instance, so a test can
  // force a read of the file by calling this again.
  std::unique_ptr<TpmWrappedEd25519Signer> wrapper() {
    auto w = TpmWrappedEd25519Signer::create("agent_signing", dir_);
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }

  test::TempDir tmp_;
  fs::path dir_ = tmp_ / "keys";
  // The tests read, damage and replace this exact path themselves, so it must match the name the
  // signer writes.
  fs::path file_ = dir_ / "agent_signing.ed25519.tpm";
  // 32 bytes, the only seed length import accepts.
  std::vector<std::uint8_t> seed_ = hex(test::kRfcSeed);
};

TEST_F(WrappedKeyTest, ImportWritesAFileThatTheStoredSignatureAloneOpens) {
  auto w = wrapper();
  ASSERT_TRUE(w->import_wrapped_key(seed_).ok());
  const auto file = read_bytes(file_);
  ASSERT_EQ(file.size(), 80u + 5 + 3 + 64);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits only, so the check is exactly owner
  // read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "TPM2");

  // Offsets for P = 5, Q = 3, S = 64, read without the parser under test.
  const auto sig = std::span(file).subspan(20 + 5 + 3, 64);
  const auto nonce = std::span(file).subspan(20 + 5 + 3 + 64, 12);
  const auto sealed = std::span(file).subspan(32 + 5 + 3 + 64);
  // The AES key is derived by HKDF from the stored signature and a fixed label. Nothing from the
  // fake TPM enters here, which is what lets the file alone be opened.
  const auto key = crypto::hkdf_sha256(std::vector<std::uint8_t>(32, 0), sig, as_bytes("aes-256-gcm-key"), 32);
  ASSERT_TRUE(key);
  auto opened = crypto::aes256_gcm_open(*key, nonce, sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(to_hex(opened->expose()), test::kRfcSeed);
  EXPECT_TRUE(logged("Ed25519 key encrypted with TPM-derived key (signing key persisted)"));
}

TEST_F(WrappedKeyTest, LoadsWithoutATpmAndSignsLikeRfc8032) {
  ASSERT_TRUE(wrapper()->import_wrapped_key(seed_).ok());
  // After the switch to no TPM, the fresh signer below has no cache and no TPM, so the public key
  // and signature can only come from decrypting the file.
  testing::set_tpm_wrapping_material_source(test::no_tpm());
  auto fresh = wrapper();
  auto pub = fresh->wrapped_public_key();
  ASSERT_TRUE(pub.ok()) << pub.error().to_string();
  EXPECT_EQ(to_hex(*pub), test::kRfcPublic);
  // An empty message, so the result must equal the RFC 8032 signature of the empty message.
  auto sig = fresh->sign_with_wrapped_key({});
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(to_hex(*sig), test::kRfcEmptySignature);
  EXPECT_TRUE(fresh->wrapped_key_accessible());
}

TEST_F(WrappedKeyTest, ADamagedSecretPartFailsDecryptionWhileDamagedBlobsDoNot) {
  ASSERT_TRUE(wrapper()->import_wrapped_key(seed_).ok());
  const auto original = read_bytes(file_);
  struct Case {
    const char* part;
    std::size_t offset;
    bool loads;
  };
  // With P = 5 and Q = 3: 12 is the first private byte, 21 the first public byte, 28 the first
  // signature byte, 92 the nonce, 104 the ciphertext and 151 the last tag byte. Flipped blob bytes
  // still load. A flipped signature byte changes the derived key, and a flip in the nonce,
  // ciphertext or tag fails the GCM check.
  const Case cases[] = {
      {"private blob", 12, true},        {"public blob", 16 + 5, true},
      {"signature", 20 + 5 + 3, false},  {"nonce", 20 + 5 + 3 + 64, false},
      {"ciphertext", 32 + 5 + 3 + 64, false}, {"tag", original.size() - 1, false},
  };
  for (const auto& c : cases) {
    // Each round starts again from the original, so exactly one part is damaged at a time.
    auto damaged = original;
    damaged[c.offset] ^= 0x01;
    write_bytes(file_, damaged);
    // A fresh signer each round, so a cache from the previous round cannot hide the rewritten
    // file.
    auto loaded = wrapper()->load_wrapped_key();
    EXPECT_EQ(loaded.ok(), c.loads) << c.part;
    if (!c.loads) {
      EXPECT_EQ(loaded.error().kind, KeyringError::Kind::HardwareError) << c.part;
      EXPECT_TRUE(loaded.error().to_string().starts_with(
          "Hardware security error: AES decryption failed (key may be bound to different TPM): "))
          << loaded.error().to_string();
    }
  }
}

TEST_F(WrappedKeyTest, ImportNeverReplacesAnExistingFile) {
  auto w = wrapper();
  ASSERT_TRUE(w->import_wrapped_key(seed_).ok());
  const auto first = read_bytes(file_);
  // A second instance with a different seed, so the refusal comes from the file on disk and not
  // from one object's state.
  auto again = wrapper()->import_wrapped_key(std::vector<std::uint8_t>(32, 7));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Storage failed: Key already exists at " + file_.string() +
                                           ". Use delete_key() first to avoid accidental identity loss.");
  EXPECT_EQ(read_bytes(file_), first);
}

TEST_F(WrappedKeyTest, RefusedImportsWriteNothing) {
  auto short_seed = wrapper()->import_wrapped_key(std::vector<std::uint8_t>(31, 1));
  ASSERT_FALSE(short_seed.ok());
  EXPECT_EQ(short_seed.error().to_string(), "Invalid key: Ed25519 key must be 32 bytes, got 31");
  // The short seed was refused on its length alone; only after that is the TPM removed for the
  // second refusal.
  testing::set_tpm_wrapping_material_source(test::no_tpm());
  auto no_tpm = wrapper()->import_wrapped_key(seed_);
  ASSERT_FALSE(no_tpm.ok());
  EXPECT_EQ(no_tpm.error().to_string(), "Hardware security error: Failed to create TPM context: no TPM device");
  EXPECT_FALSE(fs::exists(file_));
  // create() made dir_, so it exists; it must hold no partial or temporary file from either
  // refusal.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

TEST_F(WrappedKeyTest, TheCacheServesUntilDeleteEmptiesIt) {
  auto w = wrapper();
  ASSERT_TRUE(w->import_wrapped_key(seed_).ok());
  // With the file gone, the successful load below can come only from w's cache.
  fs::remove(file_);
  auto cached = w->load_wrapped_key();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(to_hex((*cached)->public_key), test::kRfcPublic);
  ASSERT_TRUE(w->delete_wrapped_key().ok());  // no file is not an error
  // Once delete has emptied the cache, the load goes to disk and reports the read failure with its
  // OS error.
  auto gone = w->load_wrapped_key();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(),
            "Storage failed: Failed to read encrypted key: No such file or directory (os error 2)");
}

TEST_F(WrappedKeyTest, AShortFileCountsAsPresentAndFailsToLoad) {
  fs::create_directories(dir_);
  write_bytes(file_, std::vector<std::uint8_t>{'T', 'P', 'M'});
  auto w = wrapper();
  // A three-byte file counts as present and stays in place, unlike the wrong-header file of the
  // next test, which is moved aside.
  EXPECT_TRUE(w->check_wrapped_key_file());
  EXPECT_EQ(w->load_wrapped_key().error().to_string(), "Storage failed: TPM file too short: 3 bytes");
  EXPECT_FALSE(w->wrapped_key_accessible());
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(WrappedKeyTest, AFileWithAnotherHeaderIsKeptAsideAndTheNextImportProceeds) {
  fs::create_directories(dir_);
  const auto old_format = hand_made("TPM1", 1, 4, 4, 64, 48);
  write_bytes(file_, old_format);
  auto w = wrapper();
  // A file with another header makes the check false; it is renamed to ".rejected" with its bytes
  // unchanged.
  EXPECT_FALSE(w->check_wrapped_key_file());
  auto warn = logged("Legacy TPM key format detected - will auto-migrate on next import");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, log::Level::Warn);
  EXPECT_FALSE(fs::exists(file_));
  fs::path aside = file_;
  aside += ".rejected";
  EXPECT_EQ(read_bytes(aside), old_format);

  // A second unreadable file does not push out the first one kept aside.
  write_bytes(file_, hand_made("XXXX", 2, 0, 0, 0, 28));
  // The name ".rejected" is taken, so the second file goes to ".rejected.1" and the first file
  // kept aside is untouched.
  EXPECT_FALSE(w->check_wrapped_key_file());
  EXPECT_EQ(read_bytes(aside), old_format);
  fs::path aside2 = file_;
  aside2 += ".rejected.1";
  EXPECT_TRUE(fs::exists(aside2));

  // file_ is gone after the moves, so import does not meet the already-exists refusal.
  ASSERT_TRUE(w->import_wrapped_key(seed_).ok());
  EXPECT_TRUE(w->check_wrapped_key_file());
}

TEST_F(WrappedKeyTest, AFailedWriteLeavesNoFile) {
  auto w = wrapper();
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  // 100 bytes lies below the 152-byte image, so the write fails partway.
  tight.rlim_cur = 100;  // the file is 152 bytes
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto result = w->import_wrapped_key(seed_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit is restored before any ASSERT, because a failing ASSERT returns from the test and
  // would leave the limit in force.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Storage failed: Failed to write encrypted key: File too large (os error 27)");
  // The directory is empty: the failed write left neither the target nor any partial file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
  EXPECT_FALSE(w->load_wrapped_key().ok());
}

TEST_F(WrappedKeyTest, ADirectoryThatCannotBeCreatedIsReported) {
  test::write_text(tmp_ / "file", "x");
  // The regular file at tmp_/file makes the path tmp_/file/sub impossible to create, so creating
  // the directory fails with ENOTDIR.
  auto w = TpmWrappedEd25519Signer::create("agent_signing", tmp_ / "file" / "sub");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "Storage failed: Failed to create key directory: Not a directory (os error 20)");
}

}  // namespace
}  // namespace kavro::keyring
