// The verification core's error type. Each kind renders exactly its fixed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kavro/keyring/errors.hpp"

namespace kavro::core {

// Each value carries one Kind; `message` is filled by the named factories, `retry_after` only by
// registry_rate_limited, and `wrapped` only by the two keyring-error conversions.
struct VerifyError {
  enum class Kind : std::uint8_t {
    VerificationSourcesDisagree,
    VerificationSourcesUnreachable,
    SignatureVerificationFailed,
    HardwareAttestationFailed,
    DnsError,
    HttpsError,
    RegistryNotFound,
    RegistryRateLimited,
    CacheError,
    ConfigError,
    IntegrityError,
    Crypto,
    Keyring,
  };
  // A default-constructed error has this kind and an empty message until a factory or conversion
  // overwrites them.
  Kind kind = Kind::IntegrityError;
  std::string message;                      // message text, or the request URL for the registry kinds
  std::optional<std::uint64_t> retry_after;  // RegistryRateLimited only
  // Holds the keyring error for the Crypto and Keyring kinds; every other kind leaves it at
  // monostate.
  std::variant<std::monostate, keyring::CryptoError, keyring::KeyringError> wrapped;

  VerifyError() = default;
  // Implicit, so a keyring error converts directly wherever a VerifyError is expected; `message`
  // stays empty.
  VerifyError(keyring::CryptoError e) : kind(Kind::Crypto), wrapped(std::move(e)) {}    // NOLINT: conversion
  VerifyError(keyring::KeyringError e) : kind(Kind::Keyring), wrapped(std::move(e)) {}  // NOLINT: conversion

  std::string to_string() const;

  // These two kinds take no text, so their message is always empty.
  static VerifyError sources_disagree() { return of(Kind::VerificationSourcesDisagree, {}); }
  static VerifyError sources_unreachable() { return of(Kind::VerificationSourcesUnreachable, {}); }
  static VerifyError signature_verification_failed(std::string m) { return of(Kind::SignatureVerificationFailed, std::move(m)); }
  static VerifyError hardware_attestation_failed(std::string m) { return of(Kind::HardwareAttestationFailed, std::move(m)); }
  static VerifyError dns_error(std::string m) { return of(Kind::DnsError, std::move(m)); }
  static VerifyError https_error(std::string m) { return of(Kind::HttpsError, std::move(m)); }
  static VerifyError registry_not_found(std::string url) { return of(Kind::RegistryNotFound, std::move(url)); }
  static VerifyError registry_rate_limited(std::string url, std::optional<std::uint64_t> retry) {
    VerifyError e = of(Kind::RegistryRateLimited, std::move(url));
    // Set after of(), which fills only kind and message; a nullopt retry leaves the field empty.
    e.retry_after = retry;
    return e;
  }
  static VerifyError cache_error(std::string m) { return of(Kind::CacheError, std::move(m)); }
  static VerifyError config_error(std::string m) { return of(Kind::ConfigError, std::move(m)); }
  static VerifyError integrity_error(std::string m) { return of(Kind::IntegrityError, std::move(m)); }

 private:
  // Starts from a default value, so `retry_after` stays empty and `wrapped` stays monostate for
  // every factory-made kind.
  static VerifyError of(Kind k, std::string m) {
    VerifyError e;
    e.kind = k;
    e.message = std::move(m);
    return e;
  }
};

}  // namespace kavro::core
