// The platform signer without hardware: an ECDSA P-256 key in a plain 32-byte key file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kavro/common/secret_bytes.hpp"
#include "kavro/crypto/p256.hpp"
#include "kavro/keyring/signer.hpp"

namespace kavro::keyring {

class SoftwareSigner final : public HardwareSigner {
 public:
  SoftwareSigner(std::string alias, std::filesystem::path key_path, SecretBytes secret, crypto::P256PublicKey public_key);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  Result<Bytes, KeyringError> public_key() const override;
  Result<Bytes, KeyringError> sign(const Bytes& data) const override;
  Result<PlatformAttestation, KeyringError> attestation() const override;
  Result<PlatformAttestation, KeyringError> attestation_with_challenge(const Bytes& challenge) const override;
  Result<void, KeyringError> generate_key(const KeyGenConfig& config) const override;
  Result<bool, KeyringError> key_exists(const std::string& alias) const override;
  Result<void, KeyringError> delete_key(const std::string& alias) const override;
  const std::string& key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

  const std::filesystem::path& key_path() const { return key_path_; }

 private:
  std::string alias_;
  std::filesystem::path key_path_;
  SecretBytes secret_;
  crypto::P256PublicKey public_key_;
};

// Loads the key file "<key_dir>/<alias>.p256.key", or creates it with a fresh key when it is
// missing, unreadable, of the wrong size or not a valid scalar.
Result<std::unique_ptr<SoftwareSigner>, KeyringError> open_software_signer(const std::string& alias,
                                                                           const std::filesystem::path& key_dir);

}  // namespace kavro::keyring
