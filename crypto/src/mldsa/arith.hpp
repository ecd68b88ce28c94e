// Arithmetic modulo q on signed 32-bit coefficients, with Montgomery factor 2^32.
#pragma once

#include <cstdint>

#include "params.hpp"

namespace kavro::crypto::mldsa::detail {

inline constexpr std::int32_t kQInv = 58728449;  // q^-1 mod 2^32

// For |a| < 2^31 * q gives r = a * 2^-32 mod q with |r| < q.
inline std::int32_t montgomery_reduce(std::int64_t a) noexcept {
  const auto t = static_cast<std::int32_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a)) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// For a <= 2^31 - 2^22 - 1 gives r = a mod q with -6283009 <= r <= 6283007.
inline std::int32_t reduce32(std::int32_t a) noexcept {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q when a is negative, without a branch.
inline std::int32_t caddq(std::int32_t a) noexcept { return a + ((a >> 31) & kQ); }

}  // namespace kavro::crypto::mldsa::detail
