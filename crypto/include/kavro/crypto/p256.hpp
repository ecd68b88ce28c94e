// ECDSA over P-256 with SHA-256 and deterministic nonces (RFC 6979, HMAC-SHA256).
//
// OpenSSL 3.0 signs P-256 only with random nonces; the platform signer's signatures must be
// reproducible, so the nonce derivation and the s computation live here, on OpenSSL's
// constant-time group arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kavro/common/secret_bytes.hpp"

namespace kavro::crypto {

using P256PublicKey = std::array<std::uint8_t, 65>;  // 0x04 || X || Y
using P256Signature = std::array<std::uint8_t, 64>;  // r || s, big-endian

// True when the 32 big-endian bytes are a valid private scalar: 1 <= d < n.
bool p256_is_valid_scalar(std::span<const std::uint8_t> d) noexcept;

// d·G for a valid scalar; nullopt for an invalid one.
std::optional<P256PublicKey> p256_public_key(const SecretBytes& d);

// The RFC 6979 signature of SHA-256(message); s is not normalised. nullopt only for an
// invalid scalar or an internal OpenSSL failure.
std::optional<P256Signature> p256_sign_deterministic(const SecretBytes& d, std::span<const std::uint8_t> message);

// Signature over a precomputed 32-byte digest (the RFC's h1).
std::optional<P256Signature> p256_sign_digest_deterministic(const SecretBytes& d, std::span<const std::uint8_t, 32> digest);

// Verifies r || s over SHA-256(message) under a 65-byte uncompressed key.
bool p256_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature);

}  // namespace kavro::crypto
