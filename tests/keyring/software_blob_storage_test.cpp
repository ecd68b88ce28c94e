// The software blob store on real files in a temporary directory: file names, modes and
// layout, the master key's life (lazy, exclusive, never replaced), error texts, listing and
// diagnostics.
#include "kavro/keyring/software_blob_storage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <thread>

#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/crypto/sealed_message.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "test_support.hpp"
#include "tpm_fixture.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using test::LogRecorder;
using test::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> file_bytes(const fs::path& p) { return read_file(p).value(); }
// Only the permission bits are kept, so the file type bits do not disturb comparisons with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
// Records a non-fatal failure if opening fails, then moves the store out of the result.
std::unique_ptr<SoftwareSecureBlobStorage> open_store(const fs::path& dir, const std::string& alias = "named_keys") {
  auto s = SoftwareSecureBlobStorage::open(dir, alias);
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}
// Reduces a result to "ok" or its error text, so tests can compare the text whole or check a
// prefix with rfind(prefix, 0) == 0.
std::string error_text(const Result<SecretBytes, KeyringError>& r) { return r.ok() ? "ok" : r.error().to_string(); }
std::string error_text(const Result<void, KeyringError>& r) { return r.ok() ? "ok" : r.error().to_string(); }

TEST(SoftwareBlobStorage, WritesNothingUntilFirstUseThenMasterKeyAndSealedBlob) {
  TempDir tmp;
  LogRecorder::install();
  LogRecorder::clear();
  // Neither level of this path exists yet, so open must create both.
  const fs::path dir = tmp / "a" / "b";
  auto store = open_store(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  // Opening alone writes nothing. The master key file appears only with the first store.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(LogRecorder::first("SoftwareSecureBlobStorage initialized")->field("alias"), "\"named_keys\"");

  const auto seed = bytes_of("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(store->store("named.alpha", seed).ok());
  const fs::path master = dir / "named_keys.master.key";
  const fs::path blob = dir / "named_keys.named.alpha.blob";
  ASSERT_EQ(file_bytes(master).size(), 32u);
  // Each blob is the data plus 28 bytes. The 32-byte seed here gives a 60-byte file, and empty
  // data gives 28 bytes, as the next test shows.
  ASSERT_EQ(file_bytes(blob).size(), seed.size() + 28);
  EXPECT_EQ(mode_of(master), 0600u);
  EXPECT_EQ(mode_of(blob), 0600u);
  EXPECT_EQ(LogRecorder::count("Generated and stored random master key"), 1u);

  // The body opens with AES-256-GCM under HKDF(salt, master key, info = the key as given).
  const SecretBytes master_key(file_bytes(master));
  // The HKDF info is the key name exactly as the caller gave it, not its sanitised file form. Two
  // names that sanitise alike therefore still get different AES keys.
  const auto aes_key = crypto::hkdf_sha256(as_bytes("MAPLE-tube-granary-w4"), master_key.expose(),
                                           as_bytes("named.alpha"), 32);
  const auto opened = crypto::open_message(*aes_key, file_bytes(blob), {});
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->equals(seed));

  // A second object over the same files reads the same master key.
  auto again = open_store(dir);
  const auto loaded = again->load("named.alpha");
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->equals(seed));
  EXPECT_EQ(LogRecorder::count("Loaded existing master key"), 1u);
}

TEST(SoftwareBlobStorage, StoresEmptyDataAndReplacesOnSecondStore) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->store("k", {}).ok());
  // Empty data still produces a 28-byte sealed file, and loading it returns empty data, not
  // key-not-found.
  EXPECT_EQ(file_bytes(store->blob_path("k")).size(), 28u);
  EXPECT_TRUE(store->load("k")->empty());
  ASSERT_TRUE(store->store("k", bytes_of("first")).ok());
  ASSERT_TRUE(store->store("k", bytes_of("second")).ok());
  EXPECT_TRUE(store->load("k")->equals(bytes_of("second")));
}

TEST(SoftwareBlobStorage, KeysThatSanitiseAlikeShareOneFileButNotTheirKey) {
  TempDir tmp;
  auto store = open_store(tmp.path(), "n");
  EXPECT_EQ(sanitize_key_name("a/b\\c:d*e?f\"g<h>i|j.k"), "a_b_c_d_e_f_g_h_i_j.k");
  ASSERT_TRUE(store->store("a/b", bytes_of("x")).ok());
  EXPECT_TRUE(fs::exists(tmp / "n.a_b.blob"));
  // list_keys reports names taken from the file names, so it shows the sanitised form "a_b" and
  // not "a/b".
  EXPECT_EQ(*store->list_keys(), std::vector<std::string>{"a_b"});
  EXPECT_TRUE(store->exists("a_b"));
  // Loading by "a_b" finds the same file but derives its AES key from "a_b" instead of "a/b", so
  // authentication fails.
  EXPECT_EQ(error_text(store->load("a_b")).rfind("Storage failed: Decryption failed: ", 0), 0u);
  EXPECT_TRUE(store->load("a/b")->equals(bytes_of("x")));
}

TEST(SoftwareBlobStorage, MissingKeyIsNotFoundAndDeletesQuietly) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  LogRecorder::install();
  LogRecorder::clear();
  const auto missing = store->load("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, KeyringError::Kind::KeyNotFound);
  EXPECT_EQ(missing.error().to_string(), "Key not found: nope");
  EXPECT_FALSE(store->exists("nope"));
  // Deleting a key that has no blob succeeds and logs no deletion.
  EXPECT_TRUE(store->delete_blob("nope").ok());
  EXPECT_EQ(LogRecorder::count("Deleted blob"), 0u);

  ASSERT_TRUE(store->store("yes", bytes_of("v")).ok());
  EXPECT_TRUE(store->delete_blob("yes").ok());
  EXPECT_EQ(LogRecorder::count("Deleted blob"), 1u);
  EXPECT_FALSE(store->exists("yes"));
  EXPECT_TRUE(fs::exists(store->master_key_path()));  // the master key is never deleted
}

TEST(SoftwareBlobStorage, ReportsDamagedFilesAndLeavesThemAsTheyAre) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->store("k", bytes_of("some secret value")).ok());
  const auto good = file_bytes(store->blob_path("k"));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    std::string expected_prefix;
  };
  // An 11-byte body is rejected on length before any decryption is tried. A 20-byte body passes
  // that check but fails authentication.
  std::vector<Case> cases = {
      {"cut_to_11", {good.begin(), good.begin() + 11}, "Storage failed: Encrypted data too short"},
      {"cut_to_20", {good.begin(), good.begin() + 20}, "Storage failed: Decryption failed: "},
  };
  // Flipping the top bit of the first byte, of byte 12 or of the last byte must each break
  // authentication.
  for (std::size_t i : {0ul, 12ul, good.size() - 1}) {
    auto flipped = good;
    flipped[i] ^= 0x80;
    cases.push_back({"flipped", flipped, "Storage failed: Decryption failed: "});
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(store->blob_path("k"), c.body).ok());
    EXPECT_EQ(error_text(store->load("k")).rfind(c.expected_prefix, 0), 0u) << c.name << ": " << error_text(store->load("k"));
    // The damaged body stays on disk byte for byte; load neither repairs nor removes it.
    EXPECT_EQ(file_bytes(store->blob_path("k")), c.body) << c.name;
  }
}

TEST(SoftwareBlobStorage, WrongLengthMasterKeyFailsEveryUseAndIsNeverReplaced) {
  // One byte short of 32 and one byte long fail alike, and the message carries the actual length.
  for (std::size_t len : {31u, 33u}) {
    TempDir tmp;
    const std::vector<std::uint8_t> bad(len, 0x11);
    ASSERT_TRUE(write_file_atomic(tmp / "named_keys.master.key", bad).ok());
    auto store = open_store(tmp.path());
    const std::string expected = "Storage failed: Invalid master key length: " + std::to_string(len);
    EXPECT_EQ(error_text(store->store("k", bytes_of("v"))), expected);
    // A 40-byte blob is planted so load gets past key-not-found and reaches the master key length
    // check.
    ASSERT_TRUE(write_file_atomic(store->blob_path("k"), std::vector<std::uint8_t>(40, 1)).ok());
    EXPECT_EQ(error_text(store->load("k")), expected);
    // The bad master key is never overwritten with a valid one.
    EXPECT_EQ(file_bytes(tmp / "named_keys.master.key"), bad);
  }
}

TEST(SoftwareBlobStorage, UnreadableMasterKeyIsAnErrorNotARegeneration) {
  TempDir tmp;
  // A directory at the master key path makes reading fail outright, which must not be treated as
  // an absent key.
  fs::create_directory(tmp / "named_keys.master.key");  // cannot be read as a file, even by root
  auto store = open_store(tmp.path());
  EXPECT_EQ(error_text(store->store("k", bytes_of("v"))).rfind("Storage failed: Failed to read master key: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(tmp / "named_keys.master.key"));
  // The failed store leaves no blob behind.
  EXPECT_FALSE(store->exists("k"));
}

TEST(SoftwareBlobStorage, LostMasterKeyLeavesOldBlobsUnreadable) {
  TempDir tmp;
  ASSERT_TRUE(open_store(tmp.path())->store("k", bytes_of("v")).ok());
  // With the master key removed, the next use generates a fresh 32-byte key, and that key cannot
  // open the blob sealed under the old one.
  fs::remove(tmp / "named_keys.master.key");
  auto store = open_store(tmp.path());
  EXPECT_EQ(error_text(store->load("k")).rfind("Storage failed: Decryption failed: ", 0), 0u);
  EXPECT_EQ(file_bytes(tmp / "named_keys.master.key").size(), 32u);
}

TEST(SoftwareBlobStorage, ConcurrentFirstUsersAgreeOnOneMasterKey) {
  // Many stores (as separate handles or processes would hold) race to create the master key;
  // every blob they write must stay readable afterwards.
  constexpr int kWriters = 12;
  for (int round = 0; round < 10; ++round) {
    TempDir tmp;
    std::vector<std::unique_ptr<SoftwareSecureBlobStorage>> stores;
    for (int i = 0; i < kWriters; ++i) stores.push_back(open_store(tmp.path()));
    // The barrier releases all twelve threads together so that their first uses, and so their
    // master key creation, overlap. Ten rounds repeat the race.
    std::barrier start(kWriters);
    std::vector<std::thread> threads;
    // Each thread writes only its own int slot. A std::vector<bool> would pack the slots into
    // shared words that the threads would race on.
    std::vector<int> ok(kWriters, 0);
    // Names formatted, not concatenated: GCC 12 at -O3 reports an overlapping copy (-Wrestrict)
    // inside std::string's insert for "k" + std::to_string(i), which cannot happen.
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        ok[i] = stores[i]->store(fmt::format("k{}", i), bytes_of("value")).ok();
      });
    }
    for (auto& t : threads) t.join();
    // A fresh reader can open every blob only if all writers ended up sealing under one master
    // key.
    auto reader = open_store(tmp.path());
    for (int i = 0; i < kWriters; ++i) {
      ASSERT_TRUE(ok[i]);
      EXPECT_TRUE(reader->load(fmt::format("k{}", i)).ok()) << "round " << round << " writer " << i;
    }
  }
}

TEST(SoftwareBlobStorage, StoreIfAbsentNeverReplaces) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  // store_if_absent reports true when it wrote the blob and false when one already existed. In the
  // false case the stored value is left unchanged.
  auto first = store->store_if_absent("seed", bytes_of("one"));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  auto second = store->store_if_absent("seed", bytes_of("two"));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_TRUE(store->load("seed")->equals(bytes_of("one")));
}

TEST(SoftwareBlobStorage, ListsOnlyThisAliasesBlobNames) {
  TempDir tmp;
  auto store = open_store(tmp.path(), "n");
  // Only names of the form n.<key>.blob count. "n.blob" is skipped and "n..blob" gives an empty
  // key. "n.x.k.blob" keeps its inner dot. The .tmp file, the master key, the tpm_blob file and
  // the other aliases' files "m." and "nn." are all left out.
  for (const char* name : {"n.blob", "n..blob", "n.x.k.blob", "n.a.blob", "n.a.blob.tmp", "n.master.key",
                           "n.t.tpm_blob", "m.z.blob", "nn.q.blob"})
    test::write_text(tmp / name, "x");
  auto keys = store->list_keys();
  ASSERT_TRUE(keys.ok());
  // Sorted so the comparison does not depend on directory iteration order.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"", "a", "x.k"}));
}

TEST(SoftwareBlobStorage, DiagnosticsHasFiveLines) {
  TempDir tmp;
  auto store = open_store(tmp.path(), "n");
  const std::string head =
      "SoftwareSecureBlobStorage:\n- Alias: n\n- Storage dir: " + tmp.path().string() + "\n- Hardware backed: false\n";
  // The five lines are the header, alias, storage directory, hardware flag and the list of stored
  // keys.
  EXPECT_EQ(store->diagnostics(), head + "- Stored keys: []");
  ASSERT_TRUE(store->store("say \"hi\"", bytes_of("v")).ok());
  // The quotes in the key name are sanitised to underscores before listing, and each listed name
  // is then wrapped in quotes.
  EXPECT_EQ(store->diagnostics(), head + "- Stored keys: [\"say _hi_\"]");
  fs::remove_all(tmp.path());
  // With the directory gone, diagnostics still succeeds and shows an empty key list.
  EXPECT_EQ(store->diagnostics(), head + "- Stored keys: []");
}

TEST(SoftwareBlobStorage, DirectoryThatCannotBeCreatedIsAnError) {
  TempDir tmp;
  test::write_text(tmp / "file", "x");
  // A regular file in the middle of the path makes directory creation fail, and open reports that
  // failure instead of returning a store.
  auto store = SoftwareSecureBlobStorage::open(tmp / "file" / "sub", "n");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().to_string().rfind("Storage failed: Failed to create storage directory: ", 0), 0u);
}

}  // namespace
}  // namespace kavro::keyring
