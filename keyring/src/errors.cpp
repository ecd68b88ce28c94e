/*
 * Turns keyring and crypto error values into the texts shown to callers and written to logs. Each
 * kind maps to a fixed prefix, followed by the error's message where that kind carries one. The
 * two algorithm-name helpers supply the names that the crypto verification and strength errors
 * quote. A value outside every enum case falls through its switch to a fallback text instead of
 * reaching the end of a function that must return.
 */
#include "kavro/keyring/errors.hpp"

#include <fmt/format.h>

namespace kavro::keyring {

// The names are string literals, so the returned pointer stays valid for the whole program. A
// value that matches no enumerator, such as one cast from an unchecked integer, falls out of the
// switch and is named "EcdsaP256".
const char* classical_algorithm_name(ClassicalAlgorithm a) noexcept {
  switch (a) {
    case ClassicalAlgorithm::EcdsaP256: return "EcdsaP256";
    case ClassicalAlgorithm::Ed25519: return "Ed25519";
    case ClassicalAlgorithm::EcdsaP384: return "EcdsaP384";
  }
  return "EcdsaP256";
}

// Same pattern as the classical names; a value that matches no enumerator is named "MlDsa65".
const char* pqc_algorithm_name(PqcAlgorithm a) noexcept {
  switch (a) {
    case PqcAlgorithm::MlDsa44: return "MlDsa44";
    case PqcAlgorithm::MlDsa65: return "MlDsa65";
    case PqcAlgorithm::MlDsa87: return "MlDsa87";
  }
  return "MlDsa65";
}

// NoHardwareSecurityModule and the two UserAuthentication kinds ignore the message. Every other
// kind appends it after a colon and a space, so an empty message leaves the text ending in ": ".
std::string KeyringError::to_string() const {
  using K = Kind;
  switch (kind) {
    case K::NoHardwareSecurityModule: return "No hardware security module available on this platform";
    case K::HardwareNotAvailable: return "Hardware not available: " + message;
    case K::KeyNotFound: return "Key not found: " + message;
    case K::KeyAlreadyExists: return "Key already exists: " + message;
    case K::KeyGenerationFailed: return "Key generation failed: " + message;
    case K::SigningFailed: return "Signing failed: " + message;
    case K::AttestationFailed: return "Attestation failed: " + message;
    case K::UserAuthenticationRequired: return "User authentication required";
    case K::UserAuthenticationFailed: return "User authentication failed";
    case K::HardwareError: return "Hardware security error: " + message;
    case K::PlatformError: return "Platform error: " + message;
    case K::SerializationError: return "Serialization error: " + message;
    case K::InvalidConfiguration: return "Invalid configuration: " + message;
    case K::OperationNotSupported: return "Operation not supported: " + message;
    case K::InitializationFailed: return "Initialization failed: " + message;
    case K::InvalidKey: return "Invalid key: " + message;
    case K::StorageFailed: return "Storage failed: " + message;
    case K::OperationFailed: return "Operation failed: " + message;
  }
  // Reached only for a kind value outside the enumerators, which then reads like OperationFailed.
  return "Operation failed: " + message;
}

// Unlike KeyringError, the fields read depend on the kind. The verification and strength kinds
// read classical or pqc, the mismatch reads expected_kind and found_kind, and AesGcmFailed reads
// operation together with message.
std::string CryptoError::to_string() const {
  using K = Kind;
  switch (kind) {
    case K::InvalidSignature: return "Invalid signature: " + message;
    case K::SignatureVerificationFailed: return "Signature verification failed";
    case K::ClassicalVerificationFailed:
      return fmt::format("Classical signature verification failed: {}", classical_algorithm_name(classical));
    case K::PqcVerificationFailed: return fmt::format("PQC signature verification failed: {}", pqc_algorithm_name(pqc));
    case K::InvalidPublicKey: return "Invalid public key: " + message;
    case K::InvalidPrivateKey: return "Invalid private key: " + message;
    case K::KeyGenerationFailed: return "Key generation failed: " + message;
    case K::SigningFailed: return "Signing failed: " + message;
    case K::AlgorithmNotSupported: return "Algorithm not supported: " + message;
    case K::PqcAlgorithmTooWeak:
      return fmt::format("PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)", pqc_algorithm_name(pqc));
    case K::CryptoKindMismatch:
      // Exactly four entries of each array are printed, so both arrays must hold at least four.
      return fmt::format("Crypto kind mismatch: expected [{}, {}, {}, {}], got [{}, {}, {}, {}]", expected_kind[0],
                         expected_kind[1], expected_kind[2], expected_kind[3], found_kind[0], found_kind[1],
                         found_kind[2], found_kind[3]);
    // Here the message is the name of the missing half. For example, "PQC" gives "Missing PQC
    // signature in hybrid mode".
    case K::MissingHybridSignature: return fmt::format("Missing {} signature in hybrid mode", message);
    case K::SerializationError: return "Serialization error: " + message;
    case K::AesGcmFailed: return fmt::format("AES-256-GCM {} failed: {}", operation, message);
    case K::KdfParameterError: return "KDF parameter error: " + message;
  }
  // For an unknown kind only the bare message is returned, with no prefix.
  return message;
}

}  // namespace kavro::keyring
