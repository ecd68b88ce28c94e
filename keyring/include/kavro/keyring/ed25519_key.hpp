// An Ed25519 key held in memory: the 32-byte seed and the public key computed from it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/crypto/ed25519.hpp"
#include "kavro/keyring/errors.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace kavro::keyring {

struct Ed25519Key {
  struct BuiltKeyFree {
    void operator()(evp_pkey_st* key) const noexcept;
  };

  SecretBytes seed;  // wiped when the key is destroyed
  crypto::Ed25519PublicKey public_key{};
  // The seed in OpenSSL's form, built once: building it costs a scalar multiplication, as much
  // as a signature, so it is not repeated for every signature. OpenSSL wipes its copy on release.
  std::unique_ptr<evp_pkey_st, BuiltKeyFree> built;

  // nullopt when `seed` is not 32 bytes.
  static std::optional<Ed25519Key> from_seed(std::span<const std::uint8_t> seed);

  // The 64-byte RFC 8032 signature of `data` as it stands.
  Result<crypto::Ed25519Signature, KeyringError> sign(std::span<const std::uint8_t> data) const;

  // The first 8 lowercase hexadecimal digits of the public key (its first four bytes).
  std::string fingerprint() const;
};

}  // namespace kavro::keyring
