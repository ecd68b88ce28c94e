// verify_build_manifest and the two signature checks it runs.
#include <fmt/format.h>

#include "kavro/common/base64.hpp"
#include "kavro/core/build_manifest/extras_registry.hpp"
#include "kavro/core/build_manifest/verify.hpp"
#include "kavro/crypto/ed25519.hpp"
#include "kavro/crypto/mldsa.hpp"

namespace kavro::core {
namespace {

// Only an invalid public key keeps its own kind; every other signature error is reported as an
// invalid signature.
keyring::CryptoError to_crypto_error(crypto::SignatureError e) {
  return e.kind == crypto::SignatureError::Kind::InvalidPublicKey
             ? keyring::CryptoError::invalid_public_key(std::move(e.message))
             : keyring::CryptoError::invalid_signature(std::move(e.message));
}

// A check that could not run passes on its mapped error; a check that ran passes its true or false
// verdict unchanged.
Result<bool, keyring::CryptoError> lift(Result<bool, crypto::SignatureError> r) {
  if (!r) return make_err(to_crypto_error(std::move(r).error()));
  return r.value();
}

VerifyError rejected(std::string message) { return VerifyError::integrity_error(std::move(message)); }

VerifyError hybrid_failure() { return rejected("BuildManifest hybrid signature verification failed"); }

}  // namespace

Result<bool, keyring::CryptoError> ed25519_verify(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature) {
  return lift(crypto::ed25519_verify(public_key, message, signature));
}

Result<bool, keyring::CryptoError> mldsa65_verify(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature) {
  return lift(crypto::mldsa::verify(public_key, message, signature));
}

// Steps run in a fixed order and stop at the first failure: parse, primitive match, Ed25519 over
// the payload, ML-DSA-65 over the payload plus the classical signature, then the registered extras
// validator. Every failure except the validator's is wrapped as an integrity error.
Result<BuildManifest, VerifyError> verify_build_manifest(std::span<const std::uint8_t> manifest_json,
                                                         const BuildPrimitive& expected, const BuildManifestKeys& keys) {
  auto parsed = read_build_manifest(manifest_json);
  if (!parsed) return make_err(rejected(fmt::format("BuildManifest parse failed: {}", parsed.error())));
  BuildManifest manifest = std::move(parsed).value();

  // Compared before any signature work, so a manifest for another primitive is rejected without
  // being verified.
  if (!(manifest.primitive == expected)) {
    return make_err(rejected(fmt::format("BuildManifest primitive mismatch: expected {}, got {}",
                                         expected.debug_form(), manifest.primitive.debug_form())));
  }

  // The signed bytes are rebuilt from the parsed fields rather than taken from the raw input.
  std::vector<std::uint8_t> message = build_signing_payload(manifest);

  auto classical = base64_decode(manifest.signature.classical);
  if (!classical) return make_err(rejected(fmt::format("Invalid classical signature base64: {}", classical.error())));
  auto ed = ed25519_verify(keys.ed25519, message, *classical);
  // An error from the check itself is reported with its detail, while a clean false verdict gets
  // only the generic hybrid failure below.
  if (!ed) return make_err(rejected(fmt::format("Ed25519 verification error: {}", ed.error().to_string())));
  // Without a valid classical signature the post-quantum one is not even decoded.
  if (!ed.value()) return make_err(hybrid_failure());

  auto pqc = base64_decode(manifest.signature.pqc);
  if (!pqc) return make_err(rejected(fmt::format("Invalid PQC signature base64: {}", pqc.error())));

  // ML-DSA-65 signs the payload followed by the classical signature, binding the two.
  message.insert(message.end(), classical->begin(), classical->end());
  auto pq = mldsa65_verify(keys.mldsa, message, *pqc);
  if (!pq) return make_err(rejected(fmt::format("ML-DSA-65 verification error: {}", pq.error().to_string())));
  if (!pq.value()) return make_err(hybrid_failure());

  // A manifest without extras skips validation, and a primitive with no registered validator
  // passes as well.
  if (manifest.extras) {
    // The expected primitive equals the manifest's here; a validator's error passes unchanged.
    auto extras = validate_extras(expected, *manifest.extras);
    if (!extras) return make_err(std::move(extras).error());
  }
  return manifest;
}

}  // namespace kavro::core
