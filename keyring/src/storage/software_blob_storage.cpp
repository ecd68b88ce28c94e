/*
 * Stores secret blobs for one alias as encrypted files in a storage directory. A 32-byte random
 * master key lives in <alias>.master.key; it is created once with an exclusive create and cached
 * in memory after first use. Each blob is sealed with an AES key derived from that master key and
 * the blob's name, then written to <alias>.<sanitised name>.blob. store, store_if_absent and load
 * all go through blob_key, so whichever runs first in a fresh directory creates the master key
 * file.
 */
#include "kavro/keyring/software_blob_storage.hpp"

#include <mutex>

#include "blob_files.hpp"
#include "kavro/common/debug_list.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/log.hpp"
#include "kavro/crypto/random.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using storage::kStorageTarget;

// HKDF salt of the software store's per-blob keys.
constexpr std::string_view kBlobKeySalt = "MAPLE-tube-granary-w4";
constexpr std::size_t kMasterKeyBytes = 32;
constexpr std::string_view kBlobSuffix = ".blob";

}  // namespace

SoftwareSecureBlobStorage::SoftwareSecureBlobStorage(fs::path storage_dir, std::string alias)
    : storage_dir_(std::move(storage_dir)), alias_(std::move(alias)) {}

Result<std::unique_ptr<SoftwareSecureBlobStorage>, KeyringError> SoftwareSecureBlobStorage::open(fs::path storage_dir,
                                                                                                 std::string alias) {
  if (auto made = storage::create_storage_dir(storage_dir); !made) return make_err(std::move(made).error());
  KLOG_EVENT(log::Level::Info, kStorageTarget, "SoftwareSecureBlobStorage initialized",
             log::Field{"alias", log::str(alias)}, log::Field{"storage_dir", log::str(storage_dir.string())});
  return std::unique_ptr<SoftwareSecureBlobStorage>(
      new SoftwareSecureBlobStorage(std::move(storage_dir), std::move(alias)));
}

fs::path SoftwareSecureBlobStorage::blob_path(std::string_view key) const {
  return storage::BlobLayout{storage_dir_, alias_, kBlobSuffix}.path_of(key);
}

// The master key file shares the directory and alias prefix with the blobs but does not end in
// .blob, so list_blob_names never returns it.
fs::path SoftwareSecureBlobStorage::master_key_path() const { return storage_dir_ / (alias_ + ".master.key"); }

Result<SecretBytes, KeyringError> SoftwareSecureBlobStorage::load_or_create_master_key() const {
  {
    // Fast path: once a key is cached, callers take only the shared lock and get a clone, leaving
    // the cached copy in place.
    std::shared_lock lock(master_key_lock_);
    if (master_key_) return master_key_->clone();
  }
  const fs::path path = master_key_path();

  // Reads the file another creator (or an earlier run) wrote; a file of the wrong length is
  // reported and left alone, never replaced.
  const auto read_existing = [&]() -> Result<SecretBytes, KeyringError> {
    auto bytes = read_file(path);
    if (!bytes) return make_err(KeyringError::storage_failed("Failed to read master key: " + os_error_text(bytes.error())));
    SecretBytes key(*bytes);
    std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    if (key.size() != kMasterKeyBytes)
      return make_err(KeyringError::storage_failed(fmt::format("Invalid master key length: {}", key.size())));
    KLOG_DEBUG(kStorageTarget, "Loaded existing master key");
    return key;
  };

  SecretBytes key;
  if (storage::path_exists(path)) {
    auto loaded = read_existing();
    if (!loaded) return loaded;
    key = std::move(loaded).value();
  } else {
    SecretBytes fresh = crypto::random_secret(kMasterKeyBytes);
    // A short draw from the random source is an error, so no shorter key is ever written.
    if (fresh.size() != kMasterKeyBytes)
      return make_err(KeyringError::storage_failed("Failed to write master key: operating system random source failed"));
    // The exclusive create settles a race between creators: only the first creator's bytes land in
    // the file, and any later creator gets false and reads that key instead.
    auto created = create_file_exclusive(path, fresh.expose(), 0600);
    if (!created) return make_err(KeyringError::storage_failed("Failed to write master key: " + os_error_text(created.error())));
    if (*created) {
      KLOG_INFO(kStorageTarget, "Generated and stored random master key");
      key = std::move(fresh);
    } else {
      auto loaded = read_existing();  // another creator won the race: its key is the one on disk
      if (!loaded) return loaded;
      key = std::move(loaded).value();
    }
  }

  std::unique_lock lock(master_key_lock_);
  // Only the first key stored under the exclusive lock is cached; a thread that arrives later
  // drops its own copy and returns a clone of the cached key.
  if (!master_key_) master_key_ = std::move(key);
  return master_key_->clone();
}

Result<SecretBytes, KeyringError> SoftwareSecureBlobStorage::blob_key(std::string_view key) const {
  auto master = load_or_create_master_key();
  if (!master) return make_err(std::move(master).error());
  // The blob name is the HKDF info, so each name gets its own AES key under the single master key.
  return storage::derive_blob_key(kBlobKeySalt, *master, key);
}

Result<std::vector<std::uint8_t>, KeyringError> SoftwareSecureBlobStorage::sealed_for(
    std::string_view key, std::span<const std::uint8_t> data) const {
  auto aes_key = blob_key(key);
  if (!aes_key) return make_err(std::move(aes_key).error());
  return storage::seal_blob(*aes_key, data);
}

Result<void, KeyringError> SoftwareSecureBlobStorage::store(std::string_view key,
                                                           std::span<const std::uint8_t> data) const {
  auto body = sealed_for(key, data);
  if (!body) return make_err(std::move(body).error());
  const fs::path path = blob_path(key);
  // The body is sealed before the file is touched, so an encryption failure leaves any existing
  // blob unchanged.
  if (auto w = storage::write_blob_file(path, *body); !w) return w;
  KLOG_EVENT(log::Level::Debug, kStorageTarget, "Stored encrypted blob", log::Field{"key_id", log::str(key)},
             log::Field{"path", log::str(path.string())});
  return {};
}

Result<bool, KeyringError> SoftwareSecureBlobStorage::store_if_absent(std::string_view key,
                                                                      std::span<const std::uint8_t> data) const {
  // Sealing happens before the existence check, so a call that finds the blob already present
  // still derives a key, and may create the master key file.
  auto body = sealed_for(key, data);
  if (!body) return make_err(std::move(body).error());
  const fs::path path = blob_path(key);
  auto created = storage::create_blob_file(path, *body);
  if (created && *created) {
    KLOG_EVENT(log::Level::Debug, kStorageTarget, "Stored encrypted blob", log::Field{"key_id", log::str(key)},
               log::Field{"path", log::str(path.string())});
  }
  // True when this call created the file, false when a blob of that name already existed; errors
  // pass through.
  return created;
}

Result<SecretBytes, KeyringError> SoftwareSecureBlobStorage::load(std::string_view key) const {
  const fs::path path = blob_path(key);
  // A missing file is reported as key_not_found rather than as a storage error.
  if (!storage::path_exists(path)) return make_err(KeyringError::key_not_found(std::string(key)));
  auto body = storage::read_blob_file(path);
  if (!body) return make_err(std::move(body).error());
  // The key is obtained before the length is looked at: a load in a directory without a master
  // key creates one, and the decryption below then fails.
  auto aes_key = blob_key(key);
  if (!aes_key) return make_err(std::move(aes_key).error());
  auto plain = storage::open_blob(*aes_key, *body);
  if (!plain) return plain;
  KLOG_EVENT(log::Level::Debug, kStorageTarget, "Loaded encrypted blob", log::Field{"key_id", log::str(key)});
  return plain;
}

bool SoftwareSecureBlobStorage::exists(std::string_view key) const { return storage::path_exists(blob_path(key)); }

Result<void, KeyringError> SoftwareSecureBlobStorage::delete_blob(std::string_view key) const {
  auto removed = storage::delete_blob_file(blob_path(key));
  if (!removed) return make_err(std::move(removed).error());
  // Deleting an absent blob succeeds silently; only an actual removal is logged.
  if (*removed) KLOG_EVENT(log::Level::Info, kStorageTarget, "Deleted blob", log::Field{"key_id", log::str(key)});
  return {};
}

Result<std::vector<std::string>, KeyringError> SoftwareSecureBlobStorage::list_keys() const {
  // The names returned are sanitised file-name parts, so a key stored as "seed/1" is listed as
  // "seed_1".
  return storage::list_blob_names(storage::BlobLayout{storage_dir_, alias_, kBlobSuffix});
}

std::string SoftwareSecureBlobStorage::diagnostics() const {
  auto keys = list_keys();
  // A listing error shows as an empty key list rather than failing the diagnostics text.
  return fmt::format(
      "SoftwareSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Hardware backed: false\n- Stored keys: {}", alias_,
      storage_dir_.string(), log::debug_list(keys ? *keys : std::vector<std::string>{}));
}

}  // namespace kavro::keyring
