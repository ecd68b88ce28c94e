// ML-DSA-65 (FIPS 204, final): key generation from a 32-byte seed and verification.
//
// Verification is the pure form (no pre-hash). A key or a signature that cannot be decoded
// is an error, not the result false: a key that is not 1952 bytes, a signature that is not
// 3309 bytes, a hint section that does not unpack, and a response vector z with a
// coefficient at or beyond gamma1 - beta.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/crypto/signature_error.hpp"

namespace kavro::crypto::mldsa {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kSecretKeyBytes = 4032;
inline constexpr std::size_t kSignatureBytes = 3309;
inline constexpr std::size_t kMuBytes = 64;
inline constexpr std::size_t kMaxContextBytes = 255;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

struct KeyPair {
  PublicKey public_key{};
  SecretBytes secret_key;  // the 4032-byte encoded signing key
};

// ML-DSA.KeyGen_internal on the seed xi (expanded together with the bytes k = 6 and l = 5).
// nullopt when the seed is not 32 bytes.
std::optional<KeyPair> keygen_from_seed(const SecretBytes& seed);

// ML-DSA.Verify with the empty context: the signed message representative is 0x00, 0x00 and
// then `message`. Errors: InvalidPublicKey "ML-DSA-65: could not convert slice to array",
// InvalidSignature "ML-DSA-65: signature error".
Result<bool, SignatureError> verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature);

// ML-DSA.Verify with a context string. A context longer than 255 bytes can carry no valid
// signature: false.
Result<bool, SignatureError> verify_with_context(std::span<const std::uint8_t> public_key,
                                                 std::span<const std::uint8_t> message,
                                                 std::span<const std::uint8_t> context,
                                                 std::span<const std::uint8_t> signature);

// Verify_internal with the 64-byte message representative mu computed by the caller.
Result<bool, SignatureError> verify_external_mu(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t, kMuBytes> mu,
                                                std::span<const std::uint8_t> signature);

}  // namespace kavro::crypto::mldsa
