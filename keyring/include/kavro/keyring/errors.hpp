// Error types of key custody (KeyringError) and of the cryptographic primitives (CryptoError).
// Every kind has a fixed text; to_string() renders exactly that text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kavro::keyring {

// Each enumerator has an explicit one-byte value, 1 to 3. Keep these values fixed, because code
// elsewhere may store or compare them as numbers.
enum class ClassicalAlgorithm : std::uint8_t { EcdsaP256 = 1, Ed25519 = 2, EcdsaP384 = 3 };
const char* classical_algorithm_name(ClassicalAlgorithm a) noexcept;

enum class PqcAlgorithm : std::uint8_t { MlDsa44 = 1, MlDsa65 = 2, MlDsa87 = 3 };
const char* pqc_algorithm_name(PqcAlgorithm a) noexcept;

// A key-custody error is a kind plus an optional free-text message. Each factory below takes the
// message by value and moves it into the aggregate `{kind, message}`.
struct KeyringError {
  enum class Kind : std::uint8_t {
    NoHardwareSecurityModule,
    HardwareNotAvailable,
    KeyNotFound,
    KeyAlreadyExists,
    KeyGenerationFailed,
    SigningFailed,
    AttestationFailed,
    UserAuthenticationRequired,
    UserAuthenticationFailed,
    HardwareError,
    PlatformError,
    SerializationError,
    InvalidConfiguration,
    OperationNotSupported,
    InitializationFailed,
    InvalidKey,
    StorageFailed,
    OperationFailed,
  };
  // A default-constructed KeyringError reports OperationFailed with an empty message.
  Kind kind = Kind::OperationFailed;
  std::string message;

  std::string to_string() const;

  // This is the only KeyringError factory that takes no message, so its message is always empty.
  static KeyringError no_hsm() { return {Kind::NoHardwareSecurityModule, {}}; }
  static KeyringError hardware_not_available(std::string m) { return {Kind::HardwareNotAvailable, std::move(m)}; }
  static KeyringError key_not_found(std::string m) { return {Kind::KeyNotFound, std::move(m)}; }
  static KeyringError key_already_exists(std::string m) { return {Kind::KeyAlreadyExists, std::move(m)}; }
  static KeyringError key_generation_failed(std::string m) { return {Kind::KeyGenerationFailed, std::move(m)}; }
  static KeyringError signing_failed(std::string m) { return {Kind::SigningFailed, std::move(m)}; }
  static KeyringError attestation_failed(std::string m) { return {Kind::AttestationFailed, std::move(m)}; }
  static KeyringError hardware_error(std::string m) { return {Kind::HardwareError, std::move(m)}; }
  static KeyringError platform_error(std::string m) { return {Kind::PlatformError, std::move(m)}; }
  static KeyringError serialization_error(std::string m) { return {Kind::SerializationError, std::move(m)}; }
  static KeyringError invalid_configuration(std::string m) { return {Kind::InvalidConfiguration, std::move(m)}; }
  static KeyringError operation_not_supported(std::string m) { return {Kind::OperationNotSupported, std::move(m)}; }
  static KeyringError initialization_failed(std::string m) { return {Kind::InitializationFailed, std::move(m)}; }
  static KeyringError invalid_key(std::string m) { return {Kind::InvalidKey, std::move(m)}; }
  static KeyringError storage_failed(std::string m) { return {Kind::StorageFailed, std::move(m)}; }
  static KeyringError operation_failed(std::string m) { return {Kind::OperationFailed, std::move(m)}; }
};

// A crypto error is a kind and a message, plus fields that only some kinds fill. The factories
// build it through `with`, which leaves those extra fields at their defaults. The typed factories
// then overwrite only the field that belongs to their kind.
struct CryptoError {
  enum class Kind : std::uint8_t {
    InvalidSignature,
    SignatureVerificationFailed,
    ClassicalVerificationFailed,
    PqcVerificationFailed,
    InvalidPublicKey,
    InvalidPrivateKey,
    KeyGenerationFailed,
    SigningFailed,
    AlgorithmNotSupported,
    PqcAlgorithmTooWeak,
    CryptoKindMismatch,
    MissingHybridSignature,
    SerializationError,
    AesGcmFailed,
    KdfParameterError,
  };
  // A default-constructed CryptoError reports SigningFailed. Its `classical` and `pqc` fields fall
  // back to EcdsaP256 and MlDsa65 even when the kind does not use them.
  Kind kind = Kind::SigningFailed;
  std::string message;
  std::string operation;  // AesGcmFailed only
  ClassicalAlgorithm classical = ClassicalAlgorithm::EcdsaP256;
  PqcAlgorithm pqc = PqcAlgorithm::MlDsa65;
  // Only crypto_kind_mismatch sets these two four-byte tags. Every other kind leaves both
  // all-zero.
  std::array<std::uint8_t, 4> expected_kind{};
  std::array<std::uint8_t, 4> found_kind{};

  std::string to_string() const;

  static CryptoError invalid_signature(std::string m) { return with(Kind::InvalidSignature, std::move(m)); }
  // This factory records no message and no algorithm. Use classical_verification_failed or
  // pqc_verification_failed when the failing half is known.
  static CryptoError signature_verification_failed() { return with(Kind::SignatureVerificationFailed, {}); }
  // The factory stores the algorithm in `classical`. `pqc` keeps its default MlDsa65, which is
  // meaningless for this kind.
  static CryptoError classical_verification_failed(ClassicalAlgorithm a) {
    CryptoError e = with(Kind::ClassicalVerificationFailed, {});
    e.classical = a;
    return e;
  }
  // The factory stores the algorithm in `pqc`. `classical` keeps its default EcdsaP256.
  static CryptoError pqc_verification_failed(PqcAlgorithm a) {
    CryptoError e = with(Kind::PqcVerificationFailed, {});
    e.pqc = a;
    return e;
  }
  // The factory stores the rejected algorithm in `pqc`. A caller that turns down MlDsa44, for
  // example, produces kind PqcAlgorithmTooWeak with `pqc` equal to MlDsa44.
  static CryptoError pqc_algorithm_too_weak(PqcAlgorithm a) {
    CryptoError e = with(Kind::PqcAlgorithmTooWeak, {});
    e.pqc = a;
    return e;
  }
  static CryptoError invalid_public_key(std::string m) { return with(Kind::InvalidPublicKey, std::move(m)); }
  static CryptoError invalid_private_key(std::string m) { return with(Kind::InvalidPrivateKey, std::move(m)); }
  static CryptoError key_generation_failed(std::string m) { return with(Kind::KeyGenerationFailed, std::move(m)); }
  static CryptoError signing_failed(std::string m) { return with(Kind::SigningFailed, std::move(m)); }
  static CryptoError algorithm_not_supported(std::string m) { return with(Kind::AlgorithmNotSupported, std::move(m)); }
  // The first argument is the tag that was expected and the second is the tag actually found. Both
  // are copied as-is into expected_kind and found_kind.
  static CryptoError crypto_kind_mismatch(std::array<std::uint8_t, 4> expected, std::array<std::uint8_t, 4> found) {
    CryptoError e = with(Kind::CryptoKindMismatch, {});
    e.expected_kind = expected;
    e.found_kind = found;
    return e;
  }
  static CryptoError missing_hybrid_signature(std::string m) { return with(Kind::MissingHybridSignature, std::move(m)); }
  static CryptoError serialization_error(std::string m) { return with(Kind::SerializationError, std::move(m)); }
  // Both parameters are strings, so argument order matters: the operation name comes first and the
  // message second. Swapping them compiles silently.
  static CryptoError aes_gcm_failed(std::string operation, std::string m) {
    CryptoError e = with(Kind::AesGcmFailed, std::move(m));
    e.operation = std::move(operation);
    return e;
  }
  static CryptoError kdf_parameter_error(std::string m) { return with(Kind::KdfParameterError, std::move(m)); }

 private:
  // This is the shared builder: it sets only kind and message. Every CryptoError factory goes
  // through it.
  static CryptoError with(Kind k, std::string m) {
    CryptoError e;
    e.kind = k;
    e.message = std::move(m);
    return e;
  }
};

}  // namespace kavro::keyring
