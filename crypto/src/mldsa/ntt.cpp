/*
 * Forward and inverse number-theoretic transforms in place, driven by a twiddle table built at
 * compile time. The forward pass reads kZetas[1..255] in increasing order, one entry per butterfly
 * group. The inverse pass reads the same entries backwards and negated, then scales every
 * coefficient by kInvNttScale. Each zeta is stored premultiplied by 2^32, so
 * montgomery_reduce(zeta * x) yields zeta * x mod q.
 */
#include "ntt.hpp"

#include <array>

#include "arith.hpp"

namespace kavro::crypto::mldsa::detail {
namespace {

// Reverses the low 8 bits: 1 becomes 128 and 3 becomes 192.
constexpr int bit_reverse8(int k) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1) << (7 - i);
  return r;
}

// zetas[k] = 2^32 * 1753^brv8(k) mod q, centred; entry 0 is never used.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  const std::int64_t mont = (std::int64_t{1} << 32) % kQ;
  for (int k = 1; k < kN; ++k) {
    std::int64_t p = 1;
    for (int e = 0; e < bit_reverse8(k); ++e) p = p * 1753 % kQ;
    std::int64_t v = p * mont % kQ;
    // Centring keeps every entry within q/2 in magnitude.
    if (v > kQ / 2) v -= kQ;
    z[k] = static_cast<std::int32_t>(v);
  }
  return z;
}

constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(kZetas[1] == 25847 && kZetas[2] == -2608894 && kZetas[255] == 1976782);

// 2^64 / 256 mod q: undoes the 256 of the inverse transform and leaves one Montgomery factor.
constexpr std::int32_t kInvNttScale = 41978;
static_assert((std::int64_t{1} << 56) % kQ == kInvNttScale);

}  // namespace

void ntt(Poly& a) noexcept {
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // len 128 uses entry 1, len 64 entries 2 and 3, and so on down to len 1 with entries
      // 128..255: 255 entries in all.
      const std::int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a.c[j + len]);
        a.c[j + len] = a.c[j] - t;
        a.c[j] = a.c[j] + t;
      }
    }
  }
}

void invntt_tomont(Poly& a) noexcept {
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = a.c[j];
        a.c[j] = t + a.c[j + len];
        a.c[j + len] = montgomery_reduce(zeta * (t - a.c[j + len]));
      }
    }
  }
  for (auto& x : a.c) x = montgomery_reduce(std::int64_t{kInvNttScale} * x);
}

}  // namespace kavro::crypto::mldsa::detail
