// The ML-DSA-65 parameter set and the sizes of its encodings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kavro::crypto::mldsa::detail {

inline constexpr int kN = 256;
// q = 2^23 - 2^13 + 1.
inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr int kK = 6;
inline constexpr int kL = 5;
inline constexpr int kEta = 4;
inline constexpr int kTau = 49;
inline constexpr std::int32_t kBeta = kTau * kEta;  // 196
inline constexpr std::int32_t kGamma1 = 1 << 19;
// gamma2 = 261888, so 2 * gamma2 splits q - 1 into 16 parts and decompose's high part ends in [0,
// 15].
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int kOmega = 55;
inline constexpr std::size_t kCTildeBytes = 48;  // lambda / 4 with lambda = 192

// The three seeds total 128 bytes, the length keygen squeezes from its hash.
inline constexpr std::size_t kSeedRhoBytes = 32;
inline constexpr std::size_t kSeedRhoPrimeBytes = 64;
inline constexpr std::size_t kKeyKBytes = 32;
inline constexpr std::size_t kTrBytes = 64;

inline constexpr std::size_t kPolyT1Bytes = 320;   // 10 bits per coefficient
inline constexpr std::size_t kPolyT0Bytes = 416;   // 13 bits
inline constexpr std::size_t kPolyEtaBytes = 128;  // 4 bits
inline constexpr std::size_t kPolyZBytes = 640;    // 20 bits
inline constexpr std::size_t kPolyW1Bytes = 128;   // 4 bits
inline constexpr std::size_t kW1Bytes = kK * kPolyW1Bytes;
// 55 position bytes, then one count byte per polynomial: 61 bytes.
inline constexpr std::size_t kHintBytes = kOmega + kK;

// Coefficients are value-initialised to zero, so a default Poly is the zero polynomial.
struct Poly {
  std::array<std::int32_t, kN> c{};
};
using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;

}  // namespace kavro::crypto::mldsa::detail
