// The platform signer whose ECDSA P-256 key lives in the machine's TPM 2.0.
//
// The signer owns one TPM context for its whole life and one transient signing key, created on
// first use and cached; nothing is stored on disk or made persistent in the TPM, so every new
// signer gets a new key pair. Every TPM command of the signer is serialised by its context lock;
// locks are taken in the order context, key handle, public-key cache (and context before the
// attestation-key locks, handle before public key).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kavro/common/poisonable.hpp"
#include "kavro/keyring/signer.hpp"
#include "kavro/keyring/tpm/context.hpp"

namespace kavro::keyring {

namespace testing {
struct TpmSignerAccess;
}
struct AttestationKeyCopy;

class TpmSigner final : public HardwareSigner {
 public:
  // Detects the TPM and opens its context; sends no TPM command. "Hardware not available: No
  // TPM 2.0 found" without a device node; the context's error when it does not open.
  static Result<std::unique_ptr<TpmSigner>, KeyringError> create(const std::string& alias);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override {
    return is_discrete_ ? HardwareType::TpmDiscrete : HardwareType::TpmFirmware;
  }
  Result<Bytes, KeyringError> public_key() const override;
  Result<Bytes, KeyringError> sign(const Bytes& data) const override;
  // Never fails: each part of the evidence that cannot be had is left out and logged.
  Result<PlatformAttestation, KeyringError> attestation() const override;
  Result<PlatformAttestation, KeyringError> attestation_with_challenge(const Bytes& challenge) const override;
  // Replaces the signing key by a new one; only the config's alias is read (for the log).
  Result<void, KeyringError> generate_key(const KeyGenConfig& config) const override;
  // Whether a signing key is loaded; the alias is not looked at (the signer has one key).
  Result<bool, KeyringError> key_exists(const std::string& alias) const override;
  // Discards the signing key; the next public_key or sign creates a new one.
  Result<void, KeyringError> delete_key(const std::string& alias) const override;
  const std::string& key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

  bool is_discrete() const noexcept { return is_discrete_; }

 private:
  friend struct testing::TpmSignerAccess;
  friend Result<AttestationKeyCopy, KeyringError> get_or_create_attestation_key(const TpmSigner& signer);
  friend PlatformAttestation full_attestation(const TpmSigner& signer, const std::optional<Bytes>& challenge);

  TpmSigner(std::string alias, std::unique_ptr<TpmContext> context, bool is_discrete);
  Result<void, KeyringError> discard_key(const char* flush_warning) const;

  std::string alias_;
  mutable Poisonable<std::unique_ptr<TpmContext>> context_;
  mutable Poisonable<std::optional<Bytes>> public_key_cache_;
  mutable Poisonable<std::optional<ESYS_TR>> key_handle_;
  // Written and read only by the attestation (quote.cpp).
  mutable Poisonable<std::optional<ESYS_TR>> ak_handle_;
  mutable Poisonable<std::optional<Bytes>> ak_public_key_cache_;
  bool is_discrete_;
};

}  // namespace kavro::keyring
