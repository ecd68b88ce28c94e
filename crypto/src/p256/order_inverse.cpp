#include "order_inverse.hpp"

#include <openssl/crypto.h>

#include <array>

namespace kavro::crypto::detail {
namespace {

// Residues modulo n on four 64-bit limbs, least significant first.
using Limbs = std::array<std::uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Limbs kN = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000};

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

// a += b; returns the carry out of the top limb.
std::uint64_t add_in_place(Limbs& a, const Limbs& b) {
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(a[i]) + b[i];
    a[i] = static_cast<std::uint64_t>(c);
    c >>= 64;
  }
  return static_cast<std::uint64_t>(c);
}

// a = (top·2^256 + a) / 2.
void halve(Limbs& a, std::uint64_t top) {
  for (int i = 0; i < 3; ++i) a[i] = (a[i] >> 1) | (a[i + 1] << 63);
  a[3] = (a[3] >> 1) | (top << 63);
}

// x = x / 2 mod n, for x < n.
void halve_mod_n(Limbs& x) {
  std::uint64_t top = 0;
  if (x[0] & 1) top = add_in_place(x, kN);
  halve(x, top);
}

// x = x - y mod n, for x, y < n.
void sub_mod_n(Limbs& x, const Limbs& y) {
  if (sub_in_place(x, y)) add_in_place(x, kN);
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
      halve(u, 0);
      halve_mod_n(x1);
    }
    while ((v[0] & 1) == 0) {
      halve(v, 0);
      halve_mod_n(x2);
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
