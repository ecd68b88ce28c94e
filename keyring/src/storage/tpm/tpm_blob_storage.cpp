/*
 * Keeps named blobs as files in one directory, each sealed with a key derived from a salt, the
 * blob's name and a signature made by the TPM. Writes go through sealed_for, which asks blob_key
 * for a writing key. Reads first check the blob file and then ask for a reading key. Both reach
 * derive_tpm_storage_key, which takes the signature from the in-memory cache, then from the
 * alias's signature file, and otherwise makes a new one and publishes it. That cache sits behind a
 * lock shared by every call on the object. open must create the directory before any object
 * exists.
 */
#include "kavro/keyring/tpm_blob_storage.hpp"

#include "../blob_files.hpp"
#include "kavro/common/debug_list.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/log.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kavro_keyring::storage::tpm";
// HKDF salt of the TPM-backed store's per-blob keys.
constexpr std::string_view kBlobKeySalt = "RIVET-QXZ-jamb-p6";
// tpm_blob_path and list_keys build the same BlobLayout with this suffix, so listing finds exactly
// the names that store writes.
constexpr std::string_view kBlobSuffix = ".tpm_blob";
// A signature file shorter than this is treated as unusable and regenerated; one of this length or
// longer is taken whole.
constexpr std::size_t kSignatureBytes = 64;

// Returned when lock() yields an empty slot, so no call goes on without the lock.
KeyringError lock_poisoned() { return KeyringError::storage_failed("Failed to acquire signature lock"); }

}  // namespace

TpmSecureBlobStorage::TpmSecureBlobStorage(fs::path storage_dir, std::string alias)
    : storage_dir_(std::move(storage_dir)), alias_(std::move(alias)) {}

Result<std::unique_ptr<TpmSecureBlobStorage>, KeyringError> TpmSecureBlobStorage::open(fs::path storage_dir,
                                                                                       std::string alias) {
  // The directory is created before the object, so a failure here returns the error and no store.
  if (auto made = storage::create_storage_dir(storage_dir); !made) return make_err(std::move(made).error());
  KLOG_EVENT(log::Level::Info, kTarget, "TpmSecureBlobStorage initialized", log::Field{"alias", log::str(alias)},
             log::Field{"storage_dir", log::str(storage_dir.string())});
  return std::unique_ptr<TpmSecureBlobStorage>(new TpmSecureBlobStorage(std::move(storage_dir), std::move(alias)));
}

fs::path TpmSecureBlobStorage::tpm_blob_path(std::string_view key) const {
  return storage::BlobLayout{storage_dir_, alias_, kBlobSuffix}.path_of(key);
}

// Stores that share a directory and alias share this file, and so the key material; a different
// alias gets its own file.
fs::path TpmSecureBlobStorage::signature_path() const { return storage_dir_ / (alias_ + ".tpm_sig.bin"); }

// The lock is held across file and TPM work: one object then makes at most one signature, and
// a second thread waits for the first one's result instead of making its own.
Result<SecretBytes, KeyringError> TpmSecureBlobStorage::derive_tpm_storage_key(bool for_writing) const {
  // The slot lives until the function returns, so every file and TPM step below runs under the
  // lock.
  auto slot = cached_signature_.lock();
  if (!slot) return make_err(lock_poisoned());
  // cached.bytes is empty until the first success; on_disk records whether those bytes match the
  // published file.
  KeyMaterial& cached = **slot;
  const fs::path path = signature_path();

  // Reads the signature file; nullopt when it holds fewer than 64 bytes (a torn write of an
  // older version), which may be replaced.
  const auto read_signature = [&]() -> Result<std::optional<SecretBytes>, KeyringError> {
    auto bytes = read_file(path);
    if (!bytes)
      return make_err(KeyringError::storage_failed("Failed to read cached TPM signature: " + os_error_text(bytes.error())));
    SecretBytes material(*bytes);
    // The plain buffer is zeroed once it is copied, so the secret is left only in SecretBytes.
    std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    if (material.size() < kSignatureBytes) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(std::move(material));
  };

  bool made_now = false;
  // Only the first call on an object, or one after every earlier call failed, reaches the file or
  // the TPM here.
  if (!cached.bytes) {
    bool replace_short_file = false;
    if (storage::path_exists(path)) {
      auto existing = read_signature();
      if (!existing) return make_err(std::move(existing).error());
      if (*existing) {
        KLOG_DEBUG(kTarget, "Loaded cached TPM signature from disk");
        // A full file on disk wins over making a new signature, and it counts as published.
        cached = {std::move(**existing), true};
        return cached.bytes->clone();
      }
      KLOG_WARN(kTarget, "Invalid cached signature, regenerating");
      replace_short_file = true;
    }
    auto made = make_tpm_storage_signature();
    if (!made) return make_err(std::move(made).error());
    cached = {std::move(made).value(), false};
    made_now = true;
    // create_file_exclusive below would find this short file and not write, so it is replaced in
    // place instead. If that fails, on_disk stays false and the next step sees the file already
    // there.
    if (replace_short_file) {
      if (auto w = write_file_atomic(path, cached.bytes->expose(), 0600); w) cached.on_disk = true;
      else KLOG_WARN(kTarget, "Failed to cache TPM signature: {}", os_error_text(w.error()));
    }
  }

  // This text stays as the error when the exclusive create finds a file that is still short, so
  // nothing was written and nothing could be read.
  std::string failure = "signature file not written";
  // This also runs on each later call while the signature is unpublished, so publishing is retried
  // every time.
  if (!cached.on_disk) {
    // Published only if absent: a signature that another store or process wrote first wins,
    // and this object switches to it (nothing has been stored under its own yet).
    auto created = create_file_exclusive(path, cached.bytes->expose(), 0600);
    if (!created) {
      failure = os_error_text(created.error());
      KLOG_WARN(kTarget, "Failed to cache TPM signature: {}", failure);
    } else if (*created) {
      cached.on_disk = true;
    } else {
      // The file appeared first: its valid contents replace this object's own signature, but a
      // short file leaves the own one unpublished.
      auto winner = read_signature();
      if (!winner) return make_err(std::move(winner).error());
      if (*winner) cached = {std::move(**winner), true};
    }
  }
  // Logged once the signature file has been written (or its failure reported), so the lines
  // come in the order in which the steps happened.
  if (made_now) KLOG_INFO(kTarget, "Created and cached new TPM signature for blob storage");
  // Sealing needs a published signature, so no blob is written under material that is not in the
  // file. Reads may still use the signature from memory.
  if (!cached.on_disk && for_writing)
    return make_err(KeyringError::storage_failed("Failed to cache TPM signature: " + failure));
  // Callers get a copy; the cached bytes stay under the lock for later calls.
  return cached.bytes->clone();
}

// The blob name takes part in the derivation, so each name gets its own key from the one
// signature.
Result<SecretBytes, KeyringError> TpmSecureBlobStorage::blob_key(std::string_view key, bool for_writing) const {
  auto material = derive_tpm_storage_key(for_writing);
  if (!material) return make_err(std::move(material).error());
  return storage::derive_blob_key(kBlobKeySalt, *material, key);
}

Result<std::vector<std::uint8_t>, KeyringError> TpmSecureBlobStorage::sealed_for(
    std::string_view key, std::span<const std::uint8_t> data) const {
  // Writing mode: sealing fails when the signature cannot be published.
  auto aes_key = blob_key(key, true);
  if (!aes_key) return make_err(std::move(aes_key).error());
  return storage::seal_blob(*aes_key, data);
}

Result<void, KeyringError> TpmSecureBlobStorage::store(std::string_view key, std::span<const std::uint8_t> data) const {
  auto body = sealed_for(key, data);
  if (!body) return make_err(std::move(body).error());
  // write_blob_file replaces any existing blob of this name.
  if (auto w = storage::write_blob_file(tpm_blob_path(key), *body); !w) return w;
  KLOG_EVENT(log::Level::Debug, kTarget, "Stored TPM-protected blob", log::Field{"key_id", log::str(key)});
  return {};
}

Result<bool, KeyringError> TpmSecureBlobStorage::store_if_absent(std::string_view key,
                                                                 std::span<const std::uint8_t> data) const {
  // Sealing comes before the existence check, so the key work runs even when the blob is already
  // there and the call returns false.
  auto body = sealed_for(key, data);
  if (!body) return make_err(std::move(body).error());
  auto created = storage::create_blob_file(tpm_blob_path(key), *body);
  if (created && *created)
    KLOG_EVENT(log::Level::Debug, kTarget, "Stored TPM-protected blob", log::Field{"key_id", log::str(key)});
  return created;
}

Result<SecretBytes, KeyringError> TpmSecureBlobStorage::load(std::string_view key) const {
  const fs::path path = tpm_blob_path(key);
  // A missing blob is reported before any key work, so it never touches the TPM or the signature
  // file.
  if (!storage::path_exists(path)) return make_err(KeyringError::key_not_found(std::string(key)));
  auto body = storage::read_blob_file(path);
  if (!body) return make_err(std::move(body).error());
  // Reading mode: an existing blob can be opened even when the signature cannot be saved.
  auto aes_key = blob_key(key, false);
  if (!aes_key) return make_err(std::move(aes_key).error());
  return storage::open_blob(*aes_key, *body);
}

bool TpmSecureBlobStorage::exists(std::string_view key) const { return storage::path_exists(tpm_blob_path(key)); }

Result<void, KeyringError> TpmSecureBlobStorage::delete_blob(std::string_view key) const {
  auto removed = storage::delete_blob_file(tpm_blob_path(key));
  if (!removed) return make_err(std::move(removed).error());
  // Deleting a name with no blob is not an error; only a real removal is logged.
  if (*removed)
    KLOG_EVENT(log::Level::Info, kTarget, "Deleted TPM-protected blob", log::Field{"key_id", log::str(key)});
  return {};
}

Result<std::vector<std::string>, KeyringError> TpmSecureBlobStorage::list_keys() const {
  return storage::list_blob_names(storage::BlobLayout{storage_dir_, alias_, kBlobSuffix});
}

// Never touches the TPM. A listing error shows as an empty list. "Signature cached" reports the
// file, not the in-memory copy.
std::string TpmSecureBlobStorage::diagnostics() const {
  auto keys = list_keys();
  return fmt::format(
      "TpmSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Hardware backed: true (TPM 2.0)\n"
      "- Signature cached: {}\n- Stored keys: {}",
      alias_, storage_dir_.string(), storage::path_exists(signature_path()),
      log::debug_list(keys ? *keys : std::vector<std::string>{}));
}

}  // namespace kavro::keyring
