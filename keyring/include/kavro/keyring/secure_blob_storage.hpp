// Encrypted named blobs: small secrets (named-key seeds, the wallet seed) kept one per file,
// each under a text key, encrypted with AES-256-GCM in one storage directory.
//
// A store is bound to a directory and an alias; the alias prefixes every file name, so several
// stores share a directory. Key names are mapped to file names by sanitize_key_name(), which
// replaces the nine characters / \ : * ? " < > | with "_": two keys that differ only there
// share one file (the later store replaces the earlier), while the per-blob encryption key is
// derived from the key as given, so the other name cannot decrypt it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/keyring/errors.hpp"

namespace kavro::keyring {

// Every operation may run on several threads at once; only the lazily loaded key material
// inside a store is guarded. File operations are not coordinated between stores or processes
// beyond each blob being replaced whole (temporary file, then rename).
class SecureBlobStorage {
 public:
  virtual ~SecureBlobStorage() = default;

  // Encrypts `data` into the key's blob file, replacing an earlier blob of that key.
  virtual Result<void, KeyringError> store(std::string_view key, std::span<const std::uint8_t> data) const = 0;
  // KeyNotFound (with the key) when no blob file exists; StorageFailed for every other failure.
  virtual Result<SecretBytes, KeyringError> load(std::string_view key) const = 0;
  // Whether the key's blob file exists; never decrypts.
  virtual bool exists(std::string_view key) const = 0;
  // Removes the key's blob file; a missing file counts as deleted. (The operation is "delete".)
  virtual Result<void, KeyringError> delete_blob(std::string_view key) const = 0;
  // Names of this alias's blob files, sanitised, in directory order.
  virtual Result<std::vector<std::string>, KeyringError> list_keys() const = 0;
  virtual bool is_hardware_backed() const = 0;
  virtual std::string diagnostics() const = 0;

  // Like store(), but only when the key has no blob file yet: true when this call created it,
  // false when a blob was already there (it is left untouched). For values that must be made
  // once and never replaced, such as the wallet seed, even with several processes racing.
  virtual Result<bool, KeyringError> store_if_absent(std::string_view key,
                                                     std::span<const std::uint8_t> data) const = 0;
};

std::string sanitize_key_name(std::string_view key);

// A TPM-backed store when a TPM device node exists and that store can be created, else a
// software store. Fails only when the storage directory cannot be created.
Result<std::unique_ptr<SecureBlobStorage>, KeyringError> create_secure_blob_storage(
    const std::filesystem::path& storage_dir, const std::string& alias);

}  // namespace kavro::keyring
