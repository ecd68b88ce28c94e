// Polynomial and vector operations, and the rounding functions of FIPS 204 (Power2Round,
// Decompose, MakeHint, UseHint) on single coefficients.
#pragma once

#include <cstdint>

#include "params.hpp"

namespace kavro::crypto::mldsa::detail {

void poly_reduce(Poly& a) noexcept;
void poly_caddq(Poly& a) noexcept;
void poly_add(Poly& r, const Poly& a, const Poly& b) noexcept;
void poly_sub(Poly& r, const Poly& a, const Poly& b) noexcept;
void poly_shiftl(Poly& a) noexcept;  // multiplies by 2^d
// r = a * b * 2^-32 coefficient by coefficient (both in NTT form).
void poly_pointwise_montgomery(Poly& r, const Poly& a, const Poly& b) noexcept;
// r += a * b * 2^-32.
void poly_pointwise_acc_montgomery(Poly& r, const Poly& a, const Poly& b) noexcept;
// True when some coefficient, read as a centred value, has absolute value >= bound. Which
// coefficient fails may leak through timing; its sign does not.
bool poly_exceeds(const Poly& a, std::int32_t bound) noexcept;

// a in [0, q): returns a1 and sets a0 with a = a1 * 2^d + a0, -2^(d-1) < a0 <= 2^(d-1).
std::int32_t power2round(std::int32_t& a0, std::int32_t a) noexcept;
// a in [0, q): returns a1 in [0, 15] and sets a0 with a = a1 * 2 gamma2 + a0 mod q, using
// the special case of FIPS 204 when a - a0 = q - 1.
std::int32_t decompose(std::int32_t& a0, std::int32_t a) noexcept;
// 1 when adding the low part's correction changes the high part; a0 is the low part of
// w - c s2 + c t0 and a1 the high part of w, as in the signing loop.
std::int32_t make_hint(std::int32_t a0, std::int32_t a1) noexcept;
// The high part of a in [0, q), corrected by the hint bit.
std::int32_t use_hint(std::int32_t a, std::int32_t hint) noexcept;

}  // namespace kavro::crypto::mldsa::detail
