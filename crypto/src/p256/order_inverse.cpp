#include "order_inverse.hpp"

#include <openssl/crypto.h>

#include <array>

namespace kavro::crypto::detail {
namespace {

// Residues modulo n on four 64-bit limbs, least significant first.
using Limbs = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Limbs kN = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000};

// -n⁻¹ mod 2^64, by Newton's iteration (each step doubles the correct low bits; an odd n0 is
// its own inverse modulo 8).
constexpr std::uint64_t minus_inverse_64(std::uint64_t n0) {
  std::uint64_t x = n0;
  for (int i = 0; i < 5; ++i) x *= 2 - n0 * x;
  return 0 - x;
}
constexpr std::uint64_t kN0 = minus_inverse_64(kN[0]);
static_assert(kN[0] * kN0 == ~std::uint64_t{0});

bool is_zero(const Limbs& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }
bool is_one(const Limbs& a) { return a[0] == 1 && (a[1] | a[2] | a[3]) == 0; }

bool less(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a -= b; returns the borrow out of the top limb.
std::uint64_t sub_in_place(Limbs& a, const Limbs& b) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 diff = static_cast<u128>(a[i]) - b[i] - borrow;
    a[i] = static_cast<std::uint64_t>(diff);
    borrow = static_cast<std::uint64_t>(diff >> 64) & 1;
  }
  return borrow;
}

// a = a / 2^shift, for 1 <= shift <= 63.
// Written out: GCC at -O3 turns the four-step loop into vector code that runs at half the speed.
void shift_right(Limbs& a, unsigned shift) {
  a[0] = (a[0] >> shift) | (a[1] << (64 - shift));
  a[1] = (a[1] >> shift) | (a[2] << (64 - shift));
  a[2] = (a[2] >> shift) | (a[3] << (64 - shift));
  a[3] >>= shift;
}

// x = x / 2^shift mod n, for x < n and 1 <= shift <= 63: adds the multiple m·n (m < 2^shift)
// that makes the sum divisible by 2^shift, then shifts. The quotient is below 2n.
void divide_by_power_of_two_mod_n(Limbs& x, unsigned shift) {
  const std::uint64_t m = (x[0] * kN0) & ((std::uint64_t{1} << shift) - 1);
  std::uint64_t sum[5];
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(m) * kN[i] + x[i];
    sum[i] = static_cast<std::uint64_t>(c);
    c >>= 64;
  }
  sum[4] = static_cast<std::uint64_t>(c);
  x = {sum[0], sum[1], sum[2], sum[3]};
  shift_right(x, shift);
  x[3] |= sum[4] << (64 - shift);
  if ((sum[4] >> shift) != 0 || !less(x, kN)) sub_in_place(x, kN);  // wraps back below 2^256
}

// x = x - y mod n, for x, y < n.
void sub_mod_n(Limbs& x, const Limbs& y) {
  if (sub_in_place(x, y)) {
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 sum = static_cast<u128>(x[i]) + kN[i] + carry;
      x[i] = static_cast<std::uint64_t>(sum);
      carry = static_cast<std::uint64_t>(sum >> 64);
    }
  }
}

// The number of low zero bits of a nonzero a to shift out in one step (at most 63).
unsigned low_zero_bits(const Limbs& a) {
  return a[0] != 0 ? static_cast<unsigned>(__builtin_ctzll(a[0])) : 63;
}

}  // namespace

bool p256_order_inverse_vartime(const std::uint8_t a[32], std::uint8_t out[32]) noexcept {
  Limbs u{};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) u[i] = (u[i] << 8) | a[8 * (3 - i) + b];
  }
  if (is_zero(u) || !less(u, kN)) return false;
  // Binary extended Euclid: u ≡ x1·a and v ≡ x2·a (mod n) throughout, and n is prime, so one of
  // u, v reaches 1 with its coefficient the inverse.
  Limbs v = kN, x1 = {1, 0, 0, 0}, x2 = {0, 0, 0, 0};
  while (!is_one(u) && !is_one(v)) {
    while ((u[0] & 1) == 0) {
      const unsigned shift = low_zero_bits(u);
      shift_right(u, shift);
      divide_by_power_of_two_mod_n(x1, shift);
    }
    while ((v[0] & 1) == 0) {
      const unsigned shift = low_zero_bits(v);
      shift_right(v, shift);
      divide_by_power_of_two_mod_n(x2, shift);
    }
    if (!less(u, v)) {
      sub_in_place(u, v);
      sub_mod_n(x1, x2);
    } else {
      sub_in_place(v, u);
      sub_mod_n(x2, x1);
    }
  }
  const Limbs& inverse = is_one(u) ? x1 : x2;
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) out[8 * (3 - i) + b] = static_cast<std::uint8_t>(inverse[i] >> (56 - 8 * b));
  }
  OPENSSL_cleanse(u.data(), sizeof u);
  OPENSSL_cleanse(v.data(), sizeof v);
  OPENSSL_cleanse(x1.data(), sizeof x1);
  OPENSSL_cleanse(x2.data(), sizeof x2);
  return true;
}

}  // namespace kavro::crypto::detail
