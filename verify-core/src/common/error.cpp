/*
 * Formats a VerifyError as a readable line chosen by its kind. Most kinds put a fixed prefix
 * before the message, two kinds have fixed texts, and Crypto and Keyring errors print the wrapped
 * error instead.
 */
#include "kavro/core/error.hpp"

#include <fmt/format.h>

namespace kavro::core {

std::string VerifyError::to_string() const {
  using K = Kind;
  switch (kind) {
    // These two kinds ignore message entirely.
    case K::VerificationSourcesDisagree: return "Verification sources disagree";
    case K::VerificationSourcesUnreachable: return "No verification sources reachable";
    case K::SignatureVerificationFailed: return "Signature verification failed: " + message;
    case K::HardwareAttestationFailed: return "Hardware attestation failed: " + message;
    case K::DnsError: return "DNS error: " + message;
    case K::HttpsError: return "HTTPS error: " + message;
    case K::RegistryNotFound: return "Registry resource not found: " + message;
    case K::RegistryRateLimited:
      // The rate-limit text always includes a retry hint: the seconds when retry_after is set, and
      // the word None otherwise.
      return retry_after ? fmt::format("Registry rate-limited at {} (retry after Some({})s)", message, *retry_after)
                         : fmt::format("Registry rate-limited at {} (retry after Nones)", message);
    case K::CacheError: return "Cache error: " + message;
    case K::ConfigError: return "Configuration error: " + message;
    case K::IntegrityError: return "Integrity check error: " + message;
    // If wrapped does not hold the matching error type, only the prefix is returned.
    case K::Crypto:
      return "Crypto error: " + (std::holds_alternative<keyring::CryptoError>(wrapped)
                                     ? std::get<keyring::CryptoError>(wrapped).to_string()
                                     : std::string());
    case K::Keyring:
      return "Keyring error: " + (std::holds_alternative<keyring::KeyringError>(wrapped)
                                      ? std::get<keyring::KeyringError>(wrapped).to_string()
                                      : std::string());
  }
  // Reached when kind matches none of the listed cases; the bare message is then returned.
  return message;
}

}  // namespace kavro::core
