// Whether 32 bytes name a point of edwards25519.
//
// OpenSSL's verification only says "false" for a key that is not a curve point; callers need
// to tell that case apart (it is an error, not a bad signature), so the test is done here.
// It runs only on the failure paths of verification, never on the accept path.
//
// A point (x, y) exists for y exactly when x^2 = (y^2 - 1) / (d*y^2 + 1) has a solution, i.e.
// when u*v is zero or a quadratic residue modulo p (u = y^2 - 1, v = d*y^2 + 1; v is never 0
// because -1/d is not a square). The Legendre symbol of u*v gives that without a square root.
#include <openssl/bn.h>

#include <array>
#include <memory>

#include "kavro/crypto/ed25519.hpp"

namespace kavro::crypto {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// p = 2^255 - 19 and d = -121665/121666 mod p, big-endian.
constexpr std::array<std::uint8_t, 32> kPrime = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xed};
constexpr std::array<std::uint8_t, 32> kD = {
    0x52, 0x03, 0x6c, 0xee, 0x2b, 0x6f, 0xfe, 0x73, 0x8c, 0xc7, 0x40, 0x79, 0x77, 0x79, 0xe8, 0x98,
    0x00, 0x70, 0x0a, 0x4d, 0x41, 0x41, 0xd8, 0xab, 0x75, 0xeb, 0x4d, 0xca, 0x13, 0x59, 0x78, 0xa3};

}  // namespace

bool ed25519_point_decompresses(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kEd25519PublicKeyBytes) return false;
  std::array<std::uint8_t, 32> y_le{};
  std::copy(public_key.begin(), public_key.end(), y_le.begin());
  y_le[31] &= 0x7f;  // the top bit is the sign of x, not part of y

  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p(BN_bin2bn(kPrime.data(), kPrime.size(), nullptr));
  BnPtr d(BN_bin2bn(kD.data(), kD.size(), nullptr));
  BnPtr y(BN_lebin2bn(y_le.data(), y_le.size(), nullptr));
  BnPtr y2(BN_new()), u(BN_new()), v(BN_new()), uv(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !uv) return false;

  // A y not below p is taken modulo p rather than refused.
  if (BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) != 1) return false;
  if (BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) != 1) return false;
  if (BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get()) != 1) return false;
  if (BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) != 1) return false;
  if (BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()) != 1) return false;
  if (BN_mod_mul(uv.get(), u.get(), v.get(), p.get(), ctx.get()) != 1) return false;
  const int legendre = BN_kronecker(uv.get(), p.get(), ctx.get());
  return legendre == 0 || legendre == 1;
}

}  // namespace kavro::crypto
