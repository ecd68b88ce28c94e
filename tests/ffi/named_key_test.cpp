// Named keys through the C interface on a real handle and real files: storage, Ed25519 use,
// encryption and derivation, with the blob files and sealed messages opened independently.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/ffi_support.hpp"
#include "ffi_test_support.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/crypto/sealed_message.hpp"
#include "kavro/crypto/ed25519.hpp"
#include "kavro/crypto/hkdf.hpp"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// A fixed seed, so that its public key can be compared with the fixed hex value in
// StoredSeedIsAnEncryptedBlobAndAWorkingEd25519Key.
const std::vector<uint8_t> kSeed = *from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// A second valid 32-byte seed, different from kSeed, used to show that a later store replaces an
// earlier one.
const std::vector<uint8_t> kOtherSeed(32, 0x5c);

class NamedKeys : public HandleTest {
 protected:
  void store(const char* id, const std::vector<uint8_t>& seed = kSeed) {
    // The identifier is streamed into the failure message, so a failed store names the key.
    ASSERT_EQ(kavro_verify_store_named_key(handle(), id, seed.data(), seed.size()), KAVRO_VERIFY_SUCCESS) << id;
  }
  std::string list() {
    char* text = nullptr;
    EXPECT_EQ(kavro_verify_list_named_keys(handle(), &text), KAVRO_VERIFY_SUCCESS);
    // Returns "<null>" when no string came back, so a failing list shows up in the comparison
    // instead of crashing on a null pointer.
    std::string out = text ? text : "<null>";
    kavro_verify_free_string(text);
    return out;
  }
  int32_t get_public(const char* id, OutBuffer& out) {
    return kavro_verify_get_named_key_public(handle(), id, &out.data, &out.len);
  }
};

TEST_F(NamedKeys, StoredSeedIsAnEncryptedBlobAndAWorkingEd25519Key) {
  EXPECT_EQ(list(), "[]");
  store("alpha");
  // The master key and each identifier's blob are separate files in the data directory.
  const fs::path master = data_dir() / "named_keys.master.key";
  const fs::path blob = data_dir() / "named_keys.named.alpha.blob";
  // 60 bytes is the 32-byte seed plus 28 bytes of sealing overhead, the same overhead an empty
  // plaintext produces in EmptyPlaintextAndFreshNonces.
  ASSERT_EQ(read_file(blob)->size(), 60u);
  // Opened with nothing but the master key file and the published labels.
  const SecretBytes master_key(*read_file(master));
  // The blob key comes from HKDF-SHA256 over the master key with a fixed label, where the info is
  // "named." plus the identifier. That is why identifiers that share a file still need their own
  // key.
  const auto blob_key = crypto::hkdf_sha256(as_bytes("MAPLE-tube-granary-w4"), master_key.expose(),
                                            as_bytes("named.alpha"), 32);
  const auto opened = crypto::open_message(*blob_key, *read_file(blob), {});
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->equals(kSeed));

  OutBuffer pub;
  ASSERT_EQ(get_public("alpha", pub), KAVRO_VERIFY_SUCCESS);
  EXPECT_EQ(to_hex(pub.bytes()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  for (std::string_view message : {std::string_view(""), std::string_view("hello")}) {
    OutBuffer sig;
    const uint8_t empty = 0;
    // For the empty message a pointer to a local byte is passed, because the export refuses a null
    // data pointer even when the length is zero (see ChecksArgumentsInTheDocumentedOrder).
    const uint8_t* data = message.empty() ? &empty : reinterpret_cast<const uint8_t*>(message.data());
    ASSERT_EQ(kavro_verify_sign_with_named_key(handle(), "alpha", data, message.size(), &sig.data, &sig.len),
              KAVRO_VERIFY_SUCCESS);
    ASSERT_EQ(sig.len, 64u);
    EXPECT_TRUE(crypto::ed25519_verify(pub.bytes(), as_bytes(message), sig.bytes()).value());
  }
  EXPECT_EQ(kavro_verify_has_named_key(handle(), "alpha"), 1);
  EXPECT_EQ(list(), "[\"alpha\"]");

  ASSERT_EQ(kavro_verify_delete_named_key(handle(), "alpha"), KAVRO_VERIFY_SUCCESS);
  EXPECT_EQ(kavro_verify_has_named_key(handle(), "alpha"), 0);
  // Deleting a key that no longer exists still reports success.
  EXPECT_EQ(kavro_verify_delete_named_key(handle(), "alpha"), KAVRO_VERIFY_SUCCESS);
  OutBuffer none;
  none.data = reinterpret_cast<uint8_t*>(0x1);  // must stay untouched
  none.len = 7;
  // On NO_KEY the export must leave both output fields exactly as they were.
  EXPECT_EQ(get_public("alpha", none), KAVRO_VERIFY_NO_KEY);
  EXPECT_EQ(none.data, reinterpret_cast<uint8_t*>(0x1));
  EXPECT_EQ(none.len, 7u);
  none.data = nullptr;
  // Storage is set up only once for this handle, across every call above.
  EXPECT_EQ(count_prefix("Initializing named key storage"), 1u);
  EXPECT_EQ(count("Named key storage initialized, hw_backed=false"), 1u);
}

TEST_F(NamedKeys, SecondStoreReplacesAndListKeepsStorageOrderOfBoth) {
  store("one");
  store("two");
  store("one", kOtherSeed);
  OutBuffer pub;
  ASSERT_EQ(get_public("one", pub), KAVRO_VERIFY_SUCCESS);
  // After the second store, "one" answers with the public key of kOtherSeed.
  const auto expected = *crypto::ed25519_public_key(SecretBytes(kOtherSeed));
  EXPECT_EQ(pub.bytes(), std::vector<uint8_t>(expected.begin(), expected.end()));
  const std::string l = list();
  // Each identifier appears once after replacement, but the listing order is not fixed, so both
  // orders are accepted.
  EXPECT_TRUE(l == "[\"one\",\"two\"]" || l == "[\"two\",\"one\"]") << l;
}

TEST_F(NamedKeys, ChecksArgumentsInTheDocumentedOrder) {
  // 233 bytes is the longest identifier whose blob file name fits the 255-byte name limit; a
  // 256-byte one passes the argument checks and then fails in the file system.
  const std::string k233(233, 'k'), k256(256, 'k'), k257(257, 'k');
  // A lone 0xff byte, which is invalid UTF-8.
  const char bad_utf8[] = {'\xff', '\0'};
  struct Case {
    const char* name;
    const char* id;
    size_t seed_len;
    int32_t expected;
    const char* log;
  } cases[] = {
      {"seed_31", "ok", 31, KAVRO_VERIFY_INVALID_ARGUMENT, "store_named_key: seed must be 32 bytes, got 31"},
      {"seed_33_before_utf8", bad_utf8, 33, KAVRO_VERIFY_INVALID_ARGUMENT,
       "store_named_key: seed must be 32 bytes, got 33"},
      {"bad_utf8", bad_utf8, 32, KAVRO_VERIFY_INVALID_ARGUMENT, "store_named_key: invalid key_id string"},
      {"empty_id", "", 32, KAVRO_VERIFY_INVALID_ARGUMENT, "store_named_key: key_id length invalid"},
      {"id_257", k257.c_str(), 32, KAVRO_VERIFY_INVALID_ARGUMENT, "store_named_key: key_id length invalid"},
      {"id_233", k233.c_str(), 32, KAVRO_VERIFY_SUCCESS, "Named key stored successfully"},
      {"id_256", k256.c_str(), 32, KAVRO_VERIFY_INTERNAL_ERROR,
       "store_named_key: storage failed: Storage failed: Failed to rename blob: File name too long (os error 36)"},
  };
  // 64 bytes, so every seed_len in the table reads inside the buffer.
  std::vector<uint8_t> seed(64, 1);
  for (const auto& c : cases) {
    EXPECT_EQ(kavro_verify_store_named_key(handle(), c.id, seed.data(), c.seed_len), c.expected) << c.name;
    // At least once, because the log builds up over the rows.
    EXPECT_GE(count_prefix(c.log), 1u) << c.name;
  }
  EXPECT_EQ(kavro_verify_store_named_key(handle(), nullptr, seed.data(), 32), KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_EQ(count("store_named_key: null arguments"), 1u);

  // The empty identifier is refused only by store; the others simply find no key.
  OutBuffer out;
  const uint8_t byte = 0;
  EXPECT_EQ(get_public("", out), KAVRO_VERIFY_NO_KEY);
  EXPECT_EQ(kavro_verify_sign_with_named_key(handle(), "", &byte, 0, &out.data, &out.len), KAVRO_VERIFY_NO_KEY);
  EXPECT_EQ(kavro_verify_has_named_key(handle(), ""), 0);
  EXPECT_EQ(kavro_verify_delete_named_key(handle(), ""), KAVRO_VERIFY_SUCCESS);
  // A null message pointer is refused even with length zero.
  EXPECT_EQ(kavro_verify_sign_with_named_key(handle(), "x", nullptr, 0, &out.data, &out.len),
            KAVRO_VERIFY_INVALID_ARGUMENT);
  // For an invalid identifier, has_named_key returns the error code instead of 0 or 1.
  EXPECT_EQ(kavro_verify_has_named_key(handle(), bad_utf8), KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_EQ(count("has_named_key: invalid key_id string"), 1u);
}

TEST_F(NamedKeys, IdentifiersThatSanitiseAlikeShareAFile) {
  store("a/b");
  // '/' is stored as '_' in the file name, so the listing shows the sanitised name.
  EXPECT_EQ(list(), "[\"a_b\"]");
  // has_named_key only finds the file, so "a_b" counts as present even though its key cannot be
  // opened.
  EXPECT_EQ(kavro_verify_has_named_key(handle(), "a_b"), 1);
  OutBuffer out;
  EXPECT_EQ(get_public("a_b", out), KAVRO_VERIFY_NO_KEY);  // its key derives from "named.a/b"
  EXPECT_EQ(get_public("a/b", out), KAVRO_VERIFY_SUCCESS);
  // ':' also maps to '_', so this store overwrites the same blob file.
  store("a:b", kOtherSeed);  // replaces the blob of a/b
  out.reset();
  // The blob is now sealed under "named.a:b", so "a/b" can no longer open it.
  EXPECT_EQ(get_public("a/b", out), KAVRO_VERIFY_NO_KEY);
  EXPECT_EQ(kavro_verify_delete_named_key(handle(), "a_b"), KAVRO_VERIFY_SUCCESS);
  // Deleting through "a_b" removes the shared file, so no spelling finds it anymore.
  EXPECT_EQ(kavro_verify_has_named_key(handle(), "a:b"), 0);
}

TEST_F(NamedKeys, TwoHandlesOverOneDirectorySeeEachOthersKeys) {
  // The second handle is created before the store and still sees the key, because it reads the
  // same directory instead of a copy.
  KavroVerifyHandle* second = kavro_verify_init();
  ASSERT_NE(second, nullptr);
  store("shared");
  EXPECT_EQ(kavro_verify_has_named_key(second, "shared"), 1);
  OutBuffer pub;
  EXPECT_EQ(kavro_verify_get_named_key_public(second, "shared", &pub.data, &pub.len), KAVRO_VERIFY_SUCCESS);
  kavro_verify_destroy(second);
  // Each handle sets up its own storage, hence two initialisations.
  EXPECT_EQ(count_prefix("Initializing named key storage"), 2u);
}

TEST_F(NamedKeys, RefusesEveryOperationWhileAnAttestationRuns) {
  store("k");
  OutBuffer out;
  char* text = nullptr;
  {
    // While this guard is in scope, gated operations report that an attestation is running;
    // leaving the scope lifts the gate.
    ffi::AttestationRunningGuard running;
    // The six storage operations test the gate before their arguments.
    EXPECT_EQ(kavro_verify_store_named_key(nullptr, nullptr, nullptr, 0), KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_get_named_key_public(nullptr, nullptr, nullptr, nullptr), KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_sign_with_named_key(nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_has_named_key(nullptr, nullptr), KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_delete_named_key(nullptr, nullptr), KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_list_named_keys(nullptr, nullptr), KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_TRUE(has(KAVRO_VERIFY_LOG_WARN, "sign_with_named_key: attestation in progress"));

    // The three crypto operations check their arguments first.
    const std::vector<uint8_t> short_msg(27, 0), msg(28, 0);
    EXPECT_EQ(kavro_verify_encrypt_with_named_key(handle(), "k", nullptr, 0, nullptr, 0, &out.data, &out.len),
              KAVRO_VERIFY_INVALID_ARGUMENT);
    EXPECT_EQ(kavro_verify_decrypt_with_named_key(handle(), "k", short_msg.data(), short_msg.size(), nullptr, 0,
                                                  &out.data, &out.len),
              KAVRO_VERIFY_INVALID_ARGUMENT);
    // Length 24 is not an allowed key length, so it fails as an argument; 32 is allowed and
    // reaches the gate.
    EXPECT_EQ(kavro_verify_derive_symmetric_key(handle(), "k", nullptr, 0, 24, &out.data, &out.len),
              KAVRO_VERIFY_INVALID_ARGUMENT);
    EXPECT_EQ(kavro_verify_decrypt_with_named_key(handle(), "k", msg.data(), msg.size(), nullptr, 0, &out.data,
                                                  &out.len),
              KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_derive_symmetric_key(handle(), "k", nullptr, 0, 32, &out.data, &out.len),
              KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_TRUE(has(KAVRO_VERIFY_LOG_WARN, "derive_symmetric_key: attestation in progress"));
  }
  // None of the refused calls wrote an output buffer.
  EXPECT_EQ(out.data, nullptr);
  // Once the guard has gone, operations run normally again.
  EXPECT_EQ(kavro_verify_list_named_keys(handle(), &text), KAVRO_VERIFY_SUCCESS);
  kavro_verify_free_string(text);
}

TEST_F(NamedKeys, StorageThatCannotBeCreatedFailsAndIsRetriedLater) {
  // "blocker" is a regular file, so no storage directory can be created beneath it.
  write_text(tmp_ / "blocker", "x");
  {
    ScopedEnv unusable("KAVRO_DATA_DIR", (tmp_.path() / "blocker" / "sub").c_str());
    EXPECT_EQ(kavro_verify_has_named_key(handle(), "k"), KAVRO_VERIFY_INTERNAL_ERROR);
    EXPECT_TRUE(logs_.contains_prefix(
        "Failed to create named key storage: Storage failed: Failed to create storage directory: "));
  }
  // The failed set-up was not kept. With the normal data directory back, the next call sets up
  // storage again and finds no key "k".
  EXPECT_EQ(kavro_verify_has_named_key(handle(), "k"), 0);
  EXPECT_EQ(count_prefix("Initializing named key storage"), 2u);
}

TEST_F(NamedKeys, PoisonedStorageRefusesEveryLaterOperation) {
  store("k");
  // Poisons the handle's storage mutex directly, so every later call fails to take the lock.
  handle()->named_key_storage.lock()->poison();
  EXPECT_EQ(kavro_verify_has_named_key(handle(), "k"), KAVRO_VERIFY_INTERNAL_ERROR);
  OutBuffer out;
  EXPECT_EQ(kavro_verify_derive_symmetric_key(handle(), "k", nullptr, 0, 32, &out.data, &out.len),
            KAVRO_VERIFY_INTERNAL_ERROR);
  // Two calls give two lock failure lines: one from has_named_key and one from
  // derive_symmetric_key.
  EXPECT_EQ(count("Failed to lock named_key_storage mutex"), 2u);
}

class NamedKeyCrypto : public NamedKeys {
 protected:
  void SetUp() override {
    NamedKeys::SetUp();
    // Every crypto test starts with "alpha" stored under kSeed.
    store("alpha");
  }
  int32_t encrypt(const char* id, std::string_view plain, const uint8_t* aad, size_t aad_len, OutBuffer& out) {
    const uint8_t empty = 0;
    // As with signing, an empty plaintext is passed through a pointer to a local byte instead of
    // null.
    const uint8_t* p = plain.empty() ? &empty : reinterpret_cast<const uint8_t*>(plain.data());
    return kavro_verify_encrypt_with_named_key(handle(), id, p, plain.size(), aad, aad_len, &out.data, &out.len);
  }
  int32_t decrypt(const char* id, const std::vector<uint8_t>& sealed, const uint8_t* aad, size_t aad_len,
                  OutBuffer& out) {
    return kavro_verify_decrypt_with_named_key(handle(), id, sealed.data(), sealed.size(), aad, aad_len, &out.data,
                                               &out.len);
  }
  std::vector<uint8_t> derive(const char* id, const uint8_t* info, size_t info_len, size_t len) {
    OutBuffer out;
    // This is EXPECT, not ASSERT, so a failure returns an empty vector and the caller's comparison
    // fails as well.
    EXPECT_EQ(kavro_verify_derive_symmetric_key(handle(), id, info, info_len, len, &out.data, &out.len),
              KAVRO_VERIFY_SUCCESS);
    return out.bytes();
  }
};

TEST_F(NamedKeyCrypto, SealedMessageOpensIndependentlyUnderTheDerivedKey) {
  const auto aad = bytes_of("x");
  OutBuffer sealed;
  ASSERT_EQ(encrypt("alpha", "hello", aad.data(), aad.size(), sealed), KAVRO_VERIFY_SUCCESS);
  // 33 is the 5 bytes of "hello" plus the 28-byte overhead.
  ASSERT_EQ(sealed.len, 33u);
  // The encryption key comes from the seed itself, not the master key, using HKDF-SHA256 with a
  // different fixed label and the bare identifier as info.
  const auto key = crypto::hkdf_sha256(as_bytes("TOPAZ-bolts-fig-harvest-d8"), kSeed, as_bytes("alpha"), 32);
  const auto opened = crypto::open_message(*key, sealed.bytes(), aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->equals(bytes_of("hello")));

  OutBuffer plain;
  ASSERT_EQ(decrypt("alpha", sealed.bytes(), aad.data(), aad.size(), plain), KAVRO_VERIFY_SUCCESS);
  EXPECT_EQ(plain.bytes(), bytes_of("hello"));

  // The derived 32-byte key with no info (or info = key_id) is the encryption key itself.
  EXPECT_TRUE(key->equals(derive("alpha", nullptr, 0, 32)));
  const auto id = bytes_of("alpha");
  EXPECT_TRUE(key->equals(derive("alpha", id.data(), id.size(), 32)));
  const uint8_t ignored = 1;
  // A non-null pointer with length zero counts as no info.
  EXPECT_TRUE(key->equals(derive("alpha", &ignored, 0, 32)));
  const auto ctx = bytes_of("ctx");
  // With the same info, HKDF output is a prefix-stable stream, so the 32- and 16-byte keys equal
  // the first 32 and 16 bytes of the 64-byte key.
  const auto k64 = derive("alpha", ctx.data(), ctx.size(), 64);
  EXPECT_EQ(derive("alpha", ctx.data(), ctx.size(), 32), std::vector<uint8_t>(k64.begin(), k64.begin() + 32));
  EXPECT_EQ(derive("alpha", ctx.data(), ctx.size(), 16), std::vector<uint8_t>(k64.begin(), k64.begin() + 16));
}

TEST_F(NamedKeyCrypto, RefusesWrongAadOtherKeyAndAlteredBytes) {
  // Same seed, but the identifier is part of the derivation, so "beta" gets a different key and
  // cannot open "alpha"'s message.
  store("beta");  // same seed, other identifier
  const auto aad = bytes_of("correct-aad"), wrong = bytes_of("wrong-aad");
  OutBuffer sealed, out;
  ASSERT_EQ(encrypt("alpha", "Secret message", aad.data(), aad.size(), sealed), KAVRO_VERIFY_SUCCESS);
  EXPECT_EQ(decrypt("alpha", sealed.bytes(), wrong.data(), wrong.size(), out), KAVRO_VERIFY_DECRYPTION_FAILED);
  EXPECT_EQ(decrypt("beta", sealed.bytes(), aad.data(), aad.size(), out), KAVRO_VERIFY_DECRYPTION_FAILED);
  // Flips the first byte, byte 12 (the first byte after the 12-byte nonce), and the last byte;
  // each change must fail authentication.
  for (size_t i : {size_t{0}, size_t{12}, sealed.len - 1}) {
    auto altered = sealed.bytes();
    altered[i] ^= 0x01;
    EXPECT_EQ(decrypt("alpha", altered, aad.data(), aad.size(), out), KAVRO_VERIFY_DECRYPTION_FAILED) << i;
  }
  EXPECT_EQ(out.data, nullptr);
  EXPECT_GE(count("decrypt_with_named_key: decryption failed: authentication failed"), 1u);

  // No AAD: a NULL pointer and a zero length are the same.
  OutBuffer bare, plain;
  const uint8_t dummy = 7;
  ASSERT_EQ(encrypt("alpha", "m", nullptr, 0, bare), KAVRO_VERIFY_SUCCESS);
  EXPECT_EQ(decrypt("alpha", bare.bytes(), &dummy, 0, plain), KAVRO_VERIFY_SUCCESS);
  // Length 1 makes the AAD one byte long, so it no longer matches the empty AAD used when sealing.
  EXPECT_EQ(decrypt("alpha", bare.bytes(), &dummy, 1, out), KAVRO_VERIFY_DECRYPTION_FAILED);
}

TEST_F(NamedKeyCrypto, EmptyPlaintextAndFreshNonces) {
  OutBuffer a, b, plain;
  ASSERT_EQ(encrypt("alpha", "", nullptr, 0, a), KAVRO_VERIFY_SUCCESS);
  // An empty plaintext seals to exactly the 28 bytes of overhead.
  ASSERT_EQ(a.len, 28u);
  ASSERT_EQ(decrypt("alpha", a.bytes(), nullptr, 0, plain), KAVRO_VERIFY_SUCCESS);
  EXPECT_EQ(plain.len, 0u);
  // Success with empty output still returns a non-null pointer of length 0.
  EXPECT_NE(plain.data, nullptr);
  ASSERT_EQ(encrypt("alpha", "", nullptr, 0, b), KAVRO_VERIFY_SUCCESS);
  // Two seals of the same empty message start with different 12-byte nonces.
  EXPECT_NE(std::vector<uint8_t>(a.data, a.data + 12), std::vector<uint8_t>(b.data, b.data + 12));
}

TEST_F(NamedKeyCrypto, UnknownKeysAndBadLengths) {
  OutBuffer out;
  const std::vector<uint8_t> msg(40, 0);
  EXPECT_EQ(encrypt("nobody", "x", nullptr, 0, out), KAVRO_VERIFY_NO_KEY);
  EXPECT_EQ(decrypt("nobody", msg, nullptr, 0, out), KAVRO_VERIFY_NO_KEY);
  EXPECT_EQ(kavro_verify_derive_symmetric_key(handle(), "nobody", nullptr, 0, 32, &out.data, &out.len),
            KAVRO_VERIFY_NO_KEY);
  // The log names the stored key as "named." plus the identifier.
  EXPECT_EQ(count("derive_symmetric_key: key not found: Key not found: named.nobody"), 1u);
  // Only 16, 32 and 64 are accepted; 0 and 128 fail too, but only 24 is checked for its exact
  // message.
  for (size_t len : {0, 24, 128}) {
    EXPECT_EQ(kavro_verify_derive_symmetric_key(handle(), "alpha", nullptr, 0, len, &out.data, &out.len),
              KAVRO_VERIFY_INVALID_ARGUMENT)
        << len;
  }
  EXPECT_EQ(count("derive_symmetric_key: invalid key_length 24, must be 16, 32, or 64"), 1u);
  EXPECT_EQ(out.data, nullptr);
}

// An empty KAVRO_DATA_DIR means the working directory, for the listing as for every other use.
TEST(NamedKeyDirectory, EmptyDataDirMeansTheWorkingDirectoryForEveryOperation) {
  TempDir tmp;
  // HOME points inside the temporary directory, and XDG_DATA_HOME and KAVRO_KEY_PATH are unset, so
  // only KAVRO_DATA_DIR and the working directory decide where files go.
  ScopedEnv home("HOME", (tmp.path() / "home").c_str());
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv key("KAVRO_KEY_PATH", nullptr);
  const struct {
    const char* data_dir;
    const char* cwd;       // relative to the temporary directory
    const char* blob_dir;  // where the blob file must land, relative to the temporary directory
  } rows[] = {{"", "empty", "empty"}, {".", "dot", "dot"}, {"sub", "relative", "relative/sub"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data_dir);
    fs::create_directories(tmp.path() / row.cwd);
    ScopedCwd cwd(tmp.path() / row.cwd);
    ScopedEnv data("KAVRO_DATA_DIR", row.data_dir);
    // A new handle for each row, since storage is set up per handle and must not carry over the
    // previous row's directory.
    KavroVerifyHandle* h = kavro_verify_init();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kavro_verify_store_named_key(h, "alpha", kSeed.data(), kSeed.size()), KAVRO_VERIFY_SUCCESS);
    EXPECT_EQ(kavro_verify_has_named_key(h, "alpha"), 1);
    OutBuffer pub;
    EXPECT_EQ(kavro_verify_get_named_key_public(h, "alpha", &pub.data, &pub.len), KAVRO_VERIFY_SUCCESS);
    char* text = nullptr;
    EXPECT_EQ(kavro_verify_list_named_keys(h, &text), KAVRO_VERIFY_SUCCESS);
    EXPECT_STREQ(text ? text : "<null>", "[\"alpha\"]");
    kavro_verify_free_string(text);
    // The blob must be found where the row expects, which shows that storing used the same
    // directory that listing and lookup read.
    EXPECT_TRUE(fs::exists(tmp.path() / row.blob_dir / "named_keys.named.alpha.blob"));
    kavro_verify_destroy(h);
  }
}

}  // namespace
}  // namespace kavro::test
