// What the software and the TPM-backed blob stores share: file naming, the sealed body, the
// write procedure, listing and the diagnostics list form. Internal to the keyring layer.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/keyring/errors.hpp"

namespace kavro::keyring::storage {

inline constexpr std::string_view kStorageTarget = "kavro_keyring::storage";

struct BlobLayout {
  std::filesystem::path dir;
  std::string alias;
  std::string_view suffix;  // ".blob" or ".tpm_blob"

  // <dir>/<alias>.<sanitised key><suffix>
  std::filesystem::path path_of(std::string_view key) const;
};

// Creates the storage directory and its parents ("Failed to create storage directory: {}").
Result<void, KeyringError> create_storage_dir(const std::filesystem::path& dir);

// HKDF-SHA256(salt, key material, info = the key as given) to a 32-byte AES key.
Result<SecretBytes, KeyringError> derive_blob_key(std::string_view salt, const SecretBytes& key_material,
                                                  std::string_view key);

// nonce || ciphertext || tag under `aes_key` ("Encryption failed: {}").
Result<std::vector<std::uint8_t>, KeyringError> seal_blob(const SecretBytes& aes_key,
                                                          std::span<const std::uint8_t> data);
// The inverse ("Encrypted data too short", "Decryption failed: {}").
Result<SecretBytes, KeyringError> open_blob(const SecretBytes& aes_key, std::span<const std::uint8_t> body);

// Replaces the file whole: temporary file beside it, mode 0600, then rename
// ("Failed to write blob: {}", "Failed to rename blob: {}").
Result<void, KeyringError> write_blob_file(const std::filesystem::path& path, std::span<const std::uint8_t> body);
// Creates the file only if absent; false when one was there ("Failed to write blob: {}").
Result<bool, KeyringError> create_blob_file(const std::filesystem::path& path, std::span<const std::uint8_t> body);
// "Failed to read blob: {}"
Result<std::vector<std::uint8_t>, KeyringError> read_blob_file(const std::filesystem::path& path);
// Whether a file of that name exists (metadata readable).
bool path_exists(const std::filesystem::path& path);
// Removes the file; true when it removed one ("Failed to delete blob: {}").
Result<bool, KeyringError> delete_blob_file(const std::filesystem::path& path);

// Names between "<alias>." and the suffix, in directory order ("Failed to read storage directory: {}").
Result<std::vector<std::string>, KeyringError> list_blob_names(const BlobLayout& layout);

}  // namespace kavro::keyring::storage
