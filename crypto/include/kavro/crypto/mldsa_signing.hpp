// ML-DSA-65 signing (FIPS 204 ML-DSA.Sign_internal). Nothing in the shipped library signs with
// ML-DSA; this serves tests, fixtures and benchmarks.
//
// Signing runs in time independent of the secret key apart from the rejection loop, whose
// iteration count FIPS 204 allows to leak. `rnd` is 32 zero bytes for the deterministic
// variant and 32 fresh random bytes for the hedged one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kavro/common/secret_bytes.hpp"
#include "kavro/crypto/mldsa.hpp"

namespace kavro::crypto::mldsa {

inline constexpr std::size_t kRandomnessBytes = 32;

using Signature = std::array<std::uint8_t, kSignatureBytes>;
using Randomness = std::span<const std::uint8_t, kRandomnessBytes>;

// Sign_internal over the formatted message M' (for the pure form: 0x00, the context length,
// the context, the message). nullopt when the signing key is not 4032 bytes.
std::optional<Signature> sign_internal(const SecretBytes& secret_key, std::span<const std::uint8_t> formatted_message,
                                       Randomness rnd);

// ML-DSA.Sign with a context string and the given randomness; nullopt also for a context
// longer than 255 bytes.
std::optional<Signature> sign(const SecretBytes& secret_key, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> context, Randomness rnd);

// Sign_internal from a message representative mu computed by the caller.
std::optional<Signature> sign_external_mu(const SecretBytes& secret_key, std::span<const std::uint8_t, kMuBytes> mu,
                                          Randomness rnd);

// Hedged signing with the empty context: fresh randomness from the operating system.
std::optional<Signature> sign_hedged(const SecretBytes& secret_key, std::span<const std::uint8_t> message);

}  // namespace kavro::crypto::mldsa
