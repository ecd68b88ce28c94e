// The number-theoretic transform over Z_q[X]/(X^256 + 1) with zeta = 1753.
#pragma once

#include "params.hpp"

namespace kavro::crypto::mldsa::detail {

// In place, output in bit-reversed order; coefficients grow by less than 8q.
void ntt(Poly& a) noexcept;
// Inverse transform, multiplying by the Montgomery factor 2^32 on the way: after
// pointwise_montgomery the two factors cancel. Input |a| < q, output |a| < q.
void invntt_tomont(Poly& a) noexcept;

}  // namespace kavro::crypto::mldsa::detail
