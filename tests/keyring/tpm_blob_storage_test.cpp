// The TPM-backed blob store against a software TPM (swtpm) behind a fake device node: the
// signature file, independent decryption, reading without the TPM, the refusal to store what a
// later process could not read, and the selection between the two stores.
#include "kavro/keyring/tpm_blob_storage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "kavro/crypto/sealed_message.hpp"
#include "kavro/keyring/software_blob_storage.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "tpm_fixture.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using test::LogRecorder;
using test::TempDir;

// Copies the characters as bytes with no terminating zero, so "v" becomes a one-byte value.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Gives "ok" for a success so one helper serves both failure messages and prefix checks; a success
// never matches an error prefix, because rfind(prefix, 0) then returns npos.
std::string error_text(const auto& r) { return r.ok() ? std::string("ok") : r.error().to_string(); }

// Each test gets a fresh temporary directory, and every store lives in its "store" subdirectory;
// the swtpm and the fake device node come from the base fixture.
class TpmBlobStorage : public test::TpmFixture {
 protected:
  // Each call opens a new instance over the same directory, which is how the tests stand in for a
  // later process that has only the files on disk.
  std::unique_ptr<TpmSecureBlobStorage> open_store(const std::string& alias = "named_keys") {
    auto s = TpmSecureBlobStorage::open(dir_.path() / "store", alias);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  // Takes the TPM away: the device node and its route are gone, so any TPM command fails.
  void remove_tpm() {
    testing::clear_tpm_device_routes();
    set_device_node("tpmrm0", false);
  }
  // One signature file per alias, named alias plus ".tpm_sig.bin", so stores under different
  // aliases in one directory keep separate signatures.
  fs::path sig_path(const std::string& alias = "named_keys") { return dir_.path() / "store" / (alias + ".tpm_sig.bin"); }

  TempDir dir_;
};

TEST_F(TpmBlobStorage, FirstStoreWritesTheSignatureAndABlobThatOpensWithIt) {
  auto store = open_store();
  // Opening creates the directory but writes nothing into it: the signature is only made on the
  // first store.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "store"));
  EXPECT_NE(store->diagnostics().find("- Signature cached: false\n"), std::string::npos);

  const auto seed = bytes_of("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(store->store("named.alpha", seed).ok()) << error_text(store->store("named.alpha", seed));
  const auto sig = read_file(sig_path()).value();
  ASSERT_EQ(sig.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(sig_path().c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and leaves only the permission bits, which must be
  // owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(LogRecorder::count("Created and cached new TPM signature for blob storage"), 1u);
  EXPECT_NE(store->diagnostics().find("- Signature cached: true\n"), std::string::npos);
  {
    // The inspector has its own connection to the swtpm, so zero transient objects and zero
    // sessions means the store left nothing loaded in the TPM.
    test::TpmInspector inspector(swtpm_->tcti());  // both keys were flushed again
    EXPECT_EQ(inspector.loaded_objects(), 0u);
    EXPECT_EQ(inspector.loaded_sessions(), 0u);
  }

  // Blob files are named from the alias, the key and ".tpm_blob", joined with dots.
  const fs::path blob = dir_.path() / "store" / "named_keys.named.alpha.tpm_blob";
  const SecretBytes material(sig);
  // Decrypts without the store: a 32-byte HKDF-SHA256 key derived from the fixed label, the
  // signature bytes and the key name opens the blob, so the signature file is all a reader needs.
  const auto key = crypto::hkdf_sha256(as_bytes("RIVET-QXZ-jamb-p6"), material.expose(), as_bytes("named.alpha"), 32);
  const auto opened = crypto::open_message(*key, read_file(blob).value());
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->equals(seed));

  // With the signature file on disk the TPM is not needed any more.
  remove_tpm();
  // A new instance with the TPM gone stands in for a later process that both reads and stores from
  // the cached file.
  auto later = open_store();
  auto loaded = later->load("named.alpha");
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  EXPECT_TRUE(loaded->equals(seed));
  ASSERT_TRUE(later->store("named.beta", seed).ok());
  // One disk load covers both the load and the store, so the instance keeps the signature in
  // memory after its first read.
  EXPECT_EQ(LogRecorder::count("Loaded cached TPM signature from disk"), 1u);
}

TEST_F(TpmBlobStorage, WithoutTpmAndSignatureFileNothingIsStored) {
  remove_tpm();
  auto store = open_store();
  const auto stored = store->store("k", bytes_of("v"));
  ASSERT_FALSE(stored.ok());
  // Only the prefix is fixed; the rest is the TSS reason, which depends on how opening the context
  // failed.
  EXPECT_EQ(error_text(stored).rfind("Hardware security error: Failed to create TPM context: ", 0), 0u)
      << error_text(stored);
  // The failure leaves neither a blob nor a signature file behind.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "store"));
}

TEST_F(TpmBlobStorage, LostSignatureFileMakesOldBlobsUnreadable) {
  ASSERT_TRUE(open_store()->store("k", bytes_of("v")).ok());
  fs::remove(sig_path());
  auto store = open_store();
  // The new instance makes a fresh signature that does not reproduce the lost one, so the old
  // blob's key no longer matches.
  EXPECT_EQ(error_text(store->load("k")).rfind("Storage failed: Decryption failed: ", 0), 0u);
  // The load itself wrote the replacement signature.
  EXPECT_EQ(read_file(sig_path())->size(), 64u);
}

TEST_F(TpmBlobStorage, ShortSignatureFileIsReplacedAndALongOneUsedWhole) {
  // The directory is made first so the short file can be written before any store has created it.
  fs::create_directories(dir_.path() / "store");
  // 63 bytes, one short of the 64 that a signature takes.
  ASSERT_TRUE(write_file_atomic(sig_path(), std::vector<std::uint8_t>(63, 1)).ok());
  ASSERT_TRUE(open_store()->store("k", bytes_of("v")).ok());
  // The short file is reported once and replaced by a 64-byte signature, and the store still
  // succeeds.
  EXPECT_EQ(LogRecorder::count("Invalid cached signature, regenerating"), 1u);
  EXPECT_EQ(read_file(sig_path())->size(), 64u);

  // 70 bytes, more than a signature, under a second alias so it gets its own file.
  const std::vector<std::uint8_t> long_material(70, 0x42);
  ASSERT_TRUE(write_file_atomic(sig_path("other"), long_material).ok());
  ASSERT_TRUE(open_store("other")->store("k", bytes_of("v")).ok());
  // The key comes from all 70 bytes, showing that a longer file is taken whole rather than cut to
  // 64.
  const auto key = crypto::hkdf_sha256(as_bytes("RIVET-QXZ-jamb-p6"), long_material, as_bytes("k"), 32);
  EXPECT_TRUE(crypto::open_message(*key, read_file(dir_.path() / "store" / "other.k.tpm_blob").value()).ok());
}

TEST_F(TpmBlobStorage, UnreadableSignatureFileIsAnErrorAndIsKept) {
  fs::create_directories(sig_path());  // cannot be read as a file, even by root
  auto store = open_store();
  const auto stored = store->store("k", bytes_of("v"));
  EXPECT_EQ(error_text(stored).rfind("Storage failed: Failed to read cached TPM signature: ", 0), 0u)
      << error_text(stored);
  // A 40-byte blob lets load get past the not-found check, so it reaches the signature read.
  ASSERT_TRUE(write_file_atomic(store->tpm_blob_path("k"), std::vector<std::uint8_t>(40, 1)).ok());
  EXPECT_EQ(error_text(store->load("k")).rfind("Storage failed: Failed to read cached TPM signature: ", 0), 0u);
  // The directory is neither removed nor overwritten by a new signature.
  EXPECT_TRUE(fs::is_directory(sig_path()));
  EXPECT_EQ(LogRecorder::count("Created and cached new TPM signature for blob storage"), 0u);
}

TEST_F(TpmBlobStorage, SignatureThatCannotBeWrittenFailsTheStoreInsteadOfLosingTheData) {
  // An alias whose signature file name is one byte over the limit while its blob file for the
  // key "k" still fits: the signature cannot be kept on disk.
  const std::string alias(244, 'a');
  auto store = open_store(alias);
  const auto stored = store->store("k", bytes_of("v"));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind, KeyringError::Kind::StorageFailed);
  EXPECT_EQ(error_text(stored), "Storage failed: Failed to cache TPM signature: File name too long (os error 36)");
  // No blob is written, so nothing exists that only the unsaved signature could open.
  EXPECT_FALSE(store->exists("k"));
  // The failed write is reported before the new signature is announced as made and cached.
  const auto records = LogRecorder::records();
  // Gives the index of the first record with that level and prefix, or records.size() when there
  // is none, which the ASSERT_LT checks then reject.
  const auto at = [&](log::Level level, std::string_view prefix) {
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].level == level && records[i].message.starts_with(prefix)) return i;
    return records.size();
  };
  const std::size_t warned = at(log::Level::Warn, "Failed to cache TPM signature: ");
  const std::size_t created = at(log::Level::Info, "Created and cached new TPM signature for blob storage");
  ASSERT_LT(warned, records.size());
  ASSERT_LT(created, records.size());
  EXPECT_LT(warned, created);
  // A retry on the same instance also fails, so the signature made in memory is still not used to
  // store.
  auto once_more = store->store_if_absent("k", bytes_of("v"));
  EXPECT_FALSE(once_more.ok());
}

TEST_F(TpmBlobStorage, SigningKeyThatCannotBeCreatedIsLoggedWithTheTpmsReason) {
  // A second connection to the same swtpm, used to fill the TPM's object slots.
  test::TpmInspector tpm(swtpm_->tcti());
  tpm.occupy_objects(2);  // the primary takes the last object slot, so the signing key cannot be made
  auto store = open_store();
  const auto stored = store->store("k", bytes_of("v"));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(error_text(stored).rfind("Hardware security error: Failed to create signing key: ", 0), 0u)
      << error_text(stored);
  const auto line = LogRecorder::first_with_prefix(log::Level::Error, "Failed to create TPM signing key: ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->target, "kavro_keyring::storage::tpm");
  // The logged message must not repeat the returned error's text; it carries the TPM's own reason
  // instead.
  EXPECT_EQ(line->message.find("Failed to create signing key"), std::string::npos) << line->message;
  EXPECT_TRUE(fs::is_empty(dir_.path() / "store"));
  // Frees the two held objects; the inspector's destructor would also do this.
  tpm.release();
}

TEST_F(TpmBlobStorage, ConcurrentFirstStoresOfOneObjectMakeOneSignature) {
  auto store = open_store();
  std::vector<std::thread> threads;
  // vector<int> rather than vector<bool>: each thread writes its own element, and the packed bits
  // of vector<bool> would make those writes race.
  std::vector<int> ok(4, 0);
  // Names formatted, not concatenated: GCC 12 at -O3 reports an overlapping copy (-Wrestrict)
  // inside std::string's insert for "k" + std::to_string(i), which cannot happen.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { ok[i] = store->store(fmt::format("k{}", i), bytes_of("v")).ok(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
  // Of four racing first stores, only one makes a signature; the other three use it instead of
  // making their own.
  EXPECT_EQ(LogRecorder::count("Created and cached new TPM signature for blob storage"), 1u);
  remove_tpm();
  // A reader without the TPM opening all four blobs shows they were all sealed with the one
  // signature on disk.
  auto reader = open_store();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(reader->load(fmt::format("k{}", i)).ok()) << i;
}

TEST_F(TpmBlobStorage, SoftwareAndTpmBlobsOfOneAliasStayApart) {
  // Both stores use alias "n" in one directory, and their file suffixes keep the blobs apart.
  auto tpm = open_store("n");
  auto sw = SoftwareSecureBlobStorage::open(dir_.path() / "store", "n").value();
  ASSERT_TRUE(tpm->store("t", bytes_of("1")).ok());
  ASSERT_TRUE(sw->store("s", bytes_of("2")).ok());
  EXPECT_EQ(*tpm->list_keys(), std::vector<std::string>{"t"});
  EXPECT_EQ(*sw->list_keys(), std::vector<std::string>{"s"});
  EXPECT_FALSE(tpm->exists("s"));
  EXPECT_EQ(tpm->load("s").error().kind, KeyringError::Kind::KeyNotFound);
  // Deleting the only TPM blob keeps the signature file; the signature outlives its blobs.
  EXPECT_TRUE(tpm->delete_blob("t").ok());
  EXPECT_EQ(LogRecorder::count("Deleted TPM-protected blob"), 1u);
  EXPECT_TRUE(fs::exists(sig_path("n")));
  // The exact diagnostics text, with an empty key list because "t" is deleted and "s" belongs to
  // the software store.
  EXPECT_EQ(tpm->diagnostics(), "TpmSecureBlobStorage:\n- Alias: n\n- Storage dir: " +
                                    (dir_.path() / "store").string() +
                                    "\n- Hardware backed: true (TPM 2.0)\n- Signature cached: true\n- Stored keys: []");
}

TEST_F(TpmBlobStorage, SelectionFollowsTheDeviceNode) {
  // The device node is present, so the TPM store is chosen.
  auto with_tpm = create_secure_blob_storage(dir_.path() / "a", "x");
  ASSERT_TRUE(with_tpm.ok());
  EXPECT_TRUE((*with_tpm)->is_hardware_backed());
  // The alias field holds the value in quoted form.
  EXPECT_EQ(LogRecorder::first("Using TPM-backed secure storage for wallet seeds")->field("alias"), "\"x\"");

  // A regular file named "blocker" makes the directory "blocker/sub" impossible to create.
  test::write_text(dir_ / "blocker", "x");
  auto blocked = create_secure_blob_storage(dir_.path() / "blocker" / "sub", "x");
  ASSERT_FALSE(blocked.ok());
  // The TPM attempt is logged as falling back, and the directory error is still returned because
  // the software store needs the same path.
  EXPECT_EQ(error_text(blocked).rfind("Storage failed: Failed to create storage directory: ", 0), 0u);
  EXPECT_TRUE(LogRecorder::first("TPM storage initialization failed, falling back to software"));

  remove_tpm();
  // With the node removed, the software store is chosen directly.
  auto without = create_secure_blob_storage(dir_.path() / "b", "x");
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE((*without)->is_hardware_backed());
  EXPECT_TRUE(LogRecorder::first("Using software-only secure storage for wallet seeds"));
}

}  // namespace
}  // namespace kavro::keyring
