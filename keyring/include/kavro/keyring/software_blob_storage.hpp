// The blob store without hardware: blob keys derive from a random 32-byte master key kept in
// "<alias>.master.key" beside the blobs "<alias>.<sanitised key>.blob".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kavro/keyring/secure_blob_storage.hpp"

namespace kavro::keyring {

class SoftwareSecureBlobStorage final : public SecureBlobStorage {
 public:
  // Creates the directory (and its parents); writes no file.
  static Result<std::unique_ptr<SoftwareSecureBlobStorage>, KeyringError> open(std::filesystem::path storage_dir,
                                                                               std::string alias);

  Result<void, KeyringError> store(std::string_view key, std::span<const std::uint8_t> data) const override;
  Result<SecretBytes, KeyringError> load(std::string_view key) const override;
  bool exists(std::string_view key) const override;
  Result<void, KeyringError> delete_blob(std::string_view key) const override;
  Result<std::vector<std::string>, KeyringError> list_keys() const override;
  bool is_hardware_backed() const override { return false; }
  std::string diagnostics() const override;
  Result<bool, KeyringError> store_if_absent(std::string_view key, std::span<const std::uint8_t> data) const override;

  std::filesystem::path blob_path(std::string_view key) const;
  std::filesystem::path master_key_path() const;

 private:
  SoftwareSecureBlobStorage(std::filesystem::path storage_dir, std::string alias);
  // The master key, read from its file or created there on first need, then kept. Creation is
  // exclusive: when another store or process created the file first, its key is read and used,
  // and an existing file is never replaced (blobs under it would become unreadable).
  Result<SecretBytes, KeyringError> load_or_create_master_key() const;
  Result<SecretBytes, KeyringError> blob_key(std::string_view key) const;
  // `data` sealed under the key of the blob `key`: the body of its file.
  Result<std::vector<std::uint8_t>, KeyringError> sealed_for(std::string_view key,
                                                             std::span<const std::uint8_t> data) const;

  std::filesystem::path storage_dir_;
  std::string alias_;
  mutable std::shared_mutex master_key_lock_;
  mutable std::optional<SecretBytes> master_key_;
};

}  // namespace kavro::keyring
