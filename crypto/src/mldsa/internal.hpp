// The three internal algorithms of FIPS 204 on fixed-size buffers, and the helpers the
// public entry points share.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "kavro/common/result.hpp"
#include "kavro/crypto/mldsa.hpp"
#include "kavro/crypto/mldsa_signing.hpp"
#include "kavro/crypto/signature_error.hpp"
#include "params.hpp"

namespace kavro::crypto::mldsa::detail {

using PublicKeyView = std::span<const std::uint8_t, kPublicKeyBytes>;
using SecretKeyView = std::span<const std::uint8_t, kSecretKeyBytes>;
using MuView = std::span<const std::uint8_t, kMuBytes>;

inline constexpr std::size_t kPublicKeyTOffset = kSeedRhoBytes;
inline constexpr std::size_t kSecretKeyTrOffset = kSeedRhoBytes + kKeyKBytes;
static_assert(kSeedRhoBytes + kK * kPolyT1Bytes == kPublicKeyBytes);
static_assert(kSeedRhoBytes + kKeyKBytes + kTrBytes + (kL + kK) * kPolyEtaBytes + kK * kPolyT0Bytes ==
              kSecretKeyBytes);
static_assert(kCTildeBytes + kL * kPolyZBytes + kHintBytes == kSignatureBytes);

// Overwrites a local that held secret-derived values when it goes out of scope.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& value) noexcept : value_(value) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { OPENSSL_cleanse(&value_, sizeof(T)); }

 private:
  T& value_;
};

inline SignatureError signature_decoding_error() {
  return {SignatureError::Kind::InvalidSignature, "ML-DSA-65: signature error"};
}

void keygen_internal(PublicKey& public_key, std::span<std::uint8_t, kSecretKeyBytes> secret_key,
                     std::span<const std::uint8_t, kSeedBytes> seed) noexcept;

void sign_mu(Signature& signature, SecretKeyView secret_key, MuView mu, Randomness rnd) noexcept;

// Verify_internal from mu. The signature's length is checked by the caller.
Result<bool, SignatureError> verify_mu(PublicKeyView public_key, MuView mu,
                                       std::span<const std::uint8_t, kSignatureBytes> signature) noexcept;

// tr = H(pk, 64).
std::array<std::uint8_t, kTrBytes> public_key_hash(PublicKeyView public_key) noexcept;
// mu = H(tr || M', 64) with M' = 0x00 || |ctx| || ctx || message; ctx is at most 255 bytes.
std::array<std::uint8_t, kMuBytes> message_representative(std::span<const std::uint8_t, kTrBytes> tr,
                                                          std::span<const std::uint8_t> context,
                                                          std::span<const std::uint8_t> message) noexcept;

}  // namespace kavro::crypto::mldsa::detail
