// Ed25519 (RFC 8032): signing from a 32-byte seed and cofactorless verification.
//
// Verification follows the plain RFC 8032 equation without the "strict" additions: a key
// whose y is not below the field prime is reduced rather than refused, R and A are not
// tested for small order, and the only scalar test is s < L. A key that decodes to no curve
// point and a signature of the wrong length are errors; every other failure is false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/crypto/signature_error.hpp"

namespace kavro::crypto {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyBytes>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;

// The public key of a 32-byte seed; nullopt when the seed has another length.
std::optional<Ed25519PublicKey> ed25519_public_key(const SecretBytes& seed);

// Signs `message` as it stands (no pre-hash). nullopt when the seed is not 32 bytes or the
// signing itself failed.
std::optional<Ed25519Signature> ed25519_sign(const SecretBytes& seed, std::span<const std::uint8_t> message);

// True when `public_key` is 32 bytes that decode to a point of the curve: y from the low 255
// bits (reduced when not below the prime), the top bit as the sign of x. A sign bit with
// x = 0 is accepted, as the verification equation never looks at it.
bool ed25519_point_decompresses(std::span<const std::uint8_t> public_key);

// Verifies `signature` over `message`. Errors, checked in this order:
//   InvalidPublicKey "signature error: Cannot decompress Edwards point" for a key that is not
//   a curve point (a key that is not 32 bytes long gets its own InvalidPublicKey text);
//   InvalidSignature "Ed25519 signature must be 64 bytes, got {n}".
Result<bool, SignatureError> ed25519_verify(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t> message,
                                            std::span<const std::uint8_t> signature);

}  // namespace kavro::crypto
