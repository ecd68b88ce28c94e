/*
 * Coefficient-wise loops over Poly built on the reductions in arith.hpp, plus the FIPS 204
 * rounding functions on single coefficients. The add, sub, shift and accumulate loops never
 * reduce, so callers reduce wherever growth would matter. poly_exceeds and make_hint use sign
 * masks rather than branches on coefficient values.
 */
#include "poly.hpp"

#include "arith.hpp"

namespace kavro::crypto::mldsa::detail {

void poly_reduce(Poly& a) noexcept {
  for (auto& x : a.c) x = reduce32(x);
}

void poly_caddq(Poly& a) noexcept {
  for (auto& x : a.c) x = caddq(x);
}

void poly_add(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) r.c[i] = a.c[i] + b.c[i];
}

void poly_sub(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) r.c[i] = a.c[i] - b.c[i];
}

void poly_shiftl(Poly& a) noexcept {
  for (auto& x : a.c) x *= (1 << kD);
}

void poly_pointwise_montgomery(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) r.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void poly_pointwise_acc_montgomery(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) r.c[i] += montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

bool poly_exceeds(const Poly& a, std::int32_t bound) noexcept {
  // A bound above (q - 1) / 8 reports true without reading any coefficient.
  if (bound > (kQ - 1) / 8) return true;
  for (std::int32_t x : a.c) {
    // |x| without a branch on the sign.
    const std::int32_t sign = x >> 31;
    // For x = -5, sign is -1 and abs = -5 - (-10) = 5; for x >= 0, sign is 0 and x is unchanged.
    const std::int32_t abs = x - (sign & (2 * x));
    if (abs >= bound) return true;
  }
  return false;
}

std::int32_t power2round(std::int32_t& a0, std::int32_t a) noexcept {
  // Example: a = 4096 gives a1 = 0 and a0 = 4096; a = 4097 gives a1 = 1 and a0 = -4095.
  const std::int32_t a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  a0 = a - a1 * (1 << kD);
  return a1;
}

std::int32_t decompose(std::int32_t& a0, std::int32_t a) noexcept {
  // a1 = round(a / 2 gamma2) by multiply-and-shift, then 16 folded to 0 (the q - 1 case).
  std::int32_t a1 = (a + 127) >> 7;
  // Trace for a = q - 1: (a + 127) >> 7 = 65472, then (65472 * 1025 + 2^21) >> 22 = 16, which is
  // folded to 0 below, and a0 = q - 1 is then centred to -1.
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  a0 = a - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  return a1;
}

std::int32_t make_hint(std::int32_t a0, std::int32_t a1) noexcept {
  // 1 exactly when a0 > gamma2, a0 < -gamma2, or a0 = -gamma2 with a1 != 0; computed with
  // sign masks because a0 depends on the secret key.
  const std::uint32_t above = static_cast<std::uint32_t>(kGamma2 - a0) >> 31;
  const std::uint32_t below = static_cast<std::uint32_t>(a0 + kGamma2) >> 31;
  // x | -x has its top bit set unless x is zero, so at_edge is 1 only when a0 = -gamma2.
  const std::uint32_t at_edge = ((static_cast<std::uint32_t>(a0 + kGamma2) | static_cast<std::uint32_t>(-(a0 + kGamma2))) >> 31) ^ 1u;
  const std::uint32_t a1_nonzero = (static_cast<std::uint32_t>(a1) | static_cast<std::uint32_t>(-a1)) >> 31;
  return static_cast<std::int32_t>(above | below | (at_edge & a1_nonzero));
}

std::int32_t use_hint(std::int32_t a, std::int32_t hint) noexcept {
  std::int32_t a0 = 0;
  const std::int32_t a1 = decompose(a0, a);
  if (hint == 0) return a1;
  // The high part moves one step towards the side a0 lies on, wrapping within 0..15.
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

}  // namespace kavro::crypto::mldsa::detail
