// The long-lived verification engine behind each handle.
#pragma once

#include <memory>

#include "kavro/common/result.hpp"
#include "kavro/core/config.hpp"
#include "kavro/core/consensus_validator.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/registry/registry_client.hpp"
#include "kavro/core/transparency/transparency_log.hpp"
#include "kavro/crypto/mldsa.hpp"
#include "kavro/keyring/factory.hpp"

namespace kavro::core {

// Immutable after construction and shared by every thread that uses the handle.
class VerificationEngine {
 public:
  const keyring::HardwareSigner& signer() const { return *signer_; }
  const keyring::SharedSigner& shared_signer() const { return signer_; }
  const VerificationConfig& config() const { return config_; }
  // The primary registry's pinned HTTPS client and registry client made at construction (the
  // registry client is absent when it could not be built).
  const PinnedHttpsClient& https_client() const { return *https_client_; }
  const std::optional<RegistryClient>& registry_client() const { return registry_client_; }
  // The engine's software ML-DSA-65 key pair, fresh for every engine and never stored.
  const crypto::mldsa::PublicKey& pqc_public_key() const { return pqc_keypair_.public_key; }
  // Starts empty and nothing in the library appends to it, so it reports size 0 and a zero
  // root; it synchronises itself, so sharing it from the immutable engine is safe.
  const std::shared_ptr<TransparencyLog>& transparency_log() const { return transparency_log_; }

  // The signer's operations with its errors in the core's form.
  Result<keyring::Bytes, VerifyError> sign(const keyring::Bytes& data) const;
  Result<keyring::Bytes, VerifyError> public_key() const;

 private:
  friend Result<std::shared_ptr<VerificationEngine>, VerifyError> create_verification_engine(VerificationConfig config);
  VerificationEngine() = default;

  ConsensusValidator consensus_validator_;
  // Built with the engine (a bad pin fails creation) but read by no operation afterwards.
  std::optional<PinnedHttpsClient> https_client_;
  keyring::SharedSigner signer_;
  crypto::mldsa::KeyPair pqc_keypair_;
  std::optional<RegistryClient> registry_client_;
  VerificationConfig config_;
  std::shared_ptr<TransparencyLog> transparency_log_;
};

Result<std::shared_ptr<VerificationEngine>, VerifyError> create_verification_engine(VerificationConfig config);

}  // namespace kavro::core
