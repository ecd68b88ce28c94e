/*
 * Builds a verification engine step by step: the consensus validator, a pinned HTTPS client, the
 * platform signer named by the key alias, a fresh ML-DSA-65 key pair, an optional registry client,
 * and finally the stored config and an in-memory transparency log. A failure in the HTTPS client,
 * the signer or key generation returns that error and drops the partly built engine; a registry
 * client failure only leaves that client empty. sign and public_key forward to the signer and wrap
 * its errors as VerifyError.
 */
#include "kavro/core/engine.hpp"

#include "kavro/common/log.hpp"
#include "kavro/common/url_text.hpp"
#include "kavro/crypto/mldsa.hpp"
#include "kavro/crypto/random.hpp"

namespace kavro::core {
namespace {
constexpr std::string_view kTarget = "kavro_verify_core::engine";
}

// signer_ is set by create_verification_engine before any engine is returned, so this dereference
// relies on engines coming from there.
Result<keyring::Bytes, VerifyError> VerificationEngine::sign(const keyring::Bytes& data) const {
  auto r = signer_->sign(data);
  if (!r) return make_err(VerifyError(std::move(r).error()));
  return std::move(r).value();
}

Result<keyring::Bytes, VerifyError> VerificationEngine::public_key() const {
  auto r = signer_->public_key();
  if (!r) return make_err(VerifyError(std::move(r).error()));
  return std::move(r).value();
}

Result<std::shared_ptr<VerificationEngine>, VerifyError> create_verification_engine(VerificationConfig config) {
  KLOG_EVENT(log::Level::Info, kTarget, "VerificationEngine: starting initialization",
             log::Field{"dns_us", log::str(config.dns_us_host)}, log::Field{"dns_eu", log::str(config.dns_eu_host)},
             log::Field{"https", log::str(config.https_endpoint)}, log::Field{"key_alias", log::str(config.key_alias)});

  std::shared_ptr<VerificationEngine> engine(new VerificationEngine());
  KLOG_EVENT(log::Level::Info, kTarget, "VerificationEngine: creating consensus validator",
             log::Field{"trust_model", log::display(consensus_mode_name(config.consensus_mode))},
             log::Field{"additional_https", log::num(config.additional_https_endpoints.size())});
  engine->consensus_validator_ = ConsensusValidator::from_config(config);

  KLOG_INFO(kTarget, "VerificationEngine: creating HTTPS client → {}", url_for_display(config.https_endpoint));
  // Uses the configured timeout and certificate fingerprint; if client creation fails,
  // initialization stops before the signer is touched.
  auto https_client = create_pinned_https_client(config.https_endpoint, config.timeout, config.certificate_fingerprint);
  if (!https_client) return make_err(std::move(https_client).error());
  engine->https_client_.emplace(std::move(https_client).value());

  KLOG_INFO(kTarget, "VerificationEngine: initializing platform signer (key_alias={})", config.key_alias);
  auto signer = keyring::create_platform_signer(config.key_alias);
  if (!signer) return make_err(VerifyError(std::move(signer).error()));
  engine->signer_ = std::move(signer).value();
  KLOG_EVENT(log::Level::Info, kTarget, "VerificationEngine: platform signer ready",
             log::Field{"hardware_type", log::display(keyring::hardware_type_name(engine->signer_->hardware_type()))},
             log::Field{"algorithm", log::display(keyring::classical_algorithm_name(engine->signer_->algorithm()))});

  // ML-DSA.KeyGen_internal on a fresh 32-byte seed from the operating system.
  const SecretBytes seed = crypto::random_secret(crypto::mldsa::kSeedBytes);
  auto pqc = crypto::mldsa::keygen_from_seed(seed);
  // Key generation failing is reported as the random source giving no seed.
  if (!pqc) {
    return make_err(VerifyError(keyring::CryptoError::key_generation_failed(
        "ML-DSA-65: the operating system's random source gave no seed")));
  }
  engine->pqc_keypair_ = std::move(*pqc);
  KLOG_EVENT(log::Level::Info, kTarget, "VerificationEngine: ML-DSA-65 PQC signer initialized (software)",
             log::Field{"pqc_public_key_size", log::num(engine->pqc_keypair_.public_key.size())});

  KLOG_INFO(kTarget, "VerificationEngine: creating registry client → {}", url_for_display(config.https_endpoint));
  // If registry client creation fails, initialization carries on; registry_client_ stays empty and
  // is logged as unavailable.
  if (auto registry = new_registry_client(config.https_endpoint, config.timeout)) {
    engine->registry_client_.emplace(std::move(registry).value());
  }

  KLOG_EVENT(log::Level::Info, kTarget, "VerificationEngine: initialization complete",
             log::Field{"hardware_type", log::display(keyring::hardware_type_name(engine->signer_->hardware_type()))},
             log::Field{"pqc_available", log::num(true)},
             log::Field{"registry_available", log::num(engine->registry_client_.has_value())});
  // The config is moved last because every step above still reads from it.
  engine->config_ = std::move(config);
  engine->transparency_log_ = std::make_shared<MemoryTransparencyLog>();
  return engine;
}

}  // namespace kavro::core
