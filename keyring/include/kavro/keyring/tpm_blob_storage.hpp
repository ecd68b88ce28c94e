// The blob store bound to the TPM: per-blob keys derive from an ECDSA signature that the TPM
// makes once over a fixed message. The signature is kept in "<alias>.tpm_sig.bin" beside the
// blobs "<alias>.<sanitised key>.tpm_blob", so reading and writing need no TPM command once that
// file exists. Anyone who can read the signature file can decrypt the blobs: it binds the blobs
// to file access as the master key of the software store does, it does not seal them to the TPM.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kavro/common/poisonable.hpp"
#include "kavro/keyring/secure_blob_storage.hpp"

namespace kavro::keyring {

class TpmSecureBlobStorage final : public SecureBlobStorage {
 public:
  // Creates the directory (and its parents); sends no TPM command and writes no file.
  static Result<std::unique_ptr<TpmSecureBlobStorage>, KeyringError> open(std::filesystem::path storage_dir,
                                                                          std::string alias);

  Result<void, KeyringError> store(std::string_view key, std::span<const std::uint8_t> data) const override;
  Result<SecretBytes, KeyringError> load(std::string_view key) const override;
  bool exists(std::string_view key) const override;
  Result<void, KeyringError> delete_blob(std::string_view key) const override;
  Result<std::vector<std::string>, KeyringError> list_keys() const override;
  bool is_hardware_backed() const override { return true; }
  std::string diagnostics() const override;
  Result<bool, KeyringError> store_if_absent(std::string_view key, std::span<const std::uint8_t> data) const override;

  std::filesystem::path tpm_blob_path(std::string_view key) const;
  std::filesystem::path signature_path() const;

 private:
  struct KeyMaterial {
    std::optional<SecretBytes> bytes;
    bool on_disk = false;  // whether the signature file holds exactly these bytes
  };

  TpmSecureBlobStorage(std::filesystem::path storage_dir, std::string alias);

  // The key material: cached, else read from the signature file, else made by the TPM and
  // written there. An unreadable signature file is an error and is never replaced: blobs
  // written under it would become unreadable. With `for_writing`, material that could not be
  // written to the file is an error too, so that nothing is stored that a later process could
  // not decrypt.
  Result<SecretBytes, KeyringError> derive_tpm_storage_key(bool for_writing) const;
  Result<SecretBytes, KeyringError> blob_key(std::string_view key, bool for_writing) const;
  Result<std::vector<std::uint8_t>, KeyringError> sealed_for(std::string_view key,
                                                             std::span<const std::uint8_t> data) const;

  std::filesystem::path storage_dir_;
  std::string alias_;
  mutable Poisonable<KeyMaterial> cached_signature_;
};

// The TPM's ECDSA P-256 signature r || s over SHA-256 of the store's fixed message, made with a
// fresh signing key under an AES-256 storage primary; both keys are flushed again.
Result<SecretBytes, KeyringError> make_tpm_storage_signature();

}  // namespace kavro::keyring
