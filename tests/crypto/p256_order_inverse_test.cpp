// The variable-time inversion modulo the P-256 group order that signing applies to the blinded
// nonce, checked against OpenSSL's BN_mod_inverse.
#include "p256/order_inverse.hpp"

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>

#include "kavro/common/hex.hpp"

namespace kavro::crypto {
namespace {

// The modulus handed to OpenSSL as n, and in the last test the first value that must be rejected:
// kN itself is refused, not reduced to zero.
constexpr std::string_view kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Deleters let unique_ptr free the BIGNUMs and the BN_CTX on every return path, including the
// early "none" return.
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
struct BnCtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Left-pads shorter hex with zero bytes, big-endian, so "01" becomes 31 zero bytes then 0x01; the
// hex must parse and be at most 64 digits.
std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  const auto v = *from_hex(hex);
  std::copy(v.begin(), v.end(), out.begin() + (32 - v.size()));
  return out;
}

// a⁻¹ mod n as 64 hex digits, by OpenSSL.
std::string reference_inverse(const std::array<std::uint8_t, 32>& a) {
  const auto n = bytes32(kN);
  Bn bn_a(BN_bin2bn(a.data(), 32, nullptr)), bn_n(BN_bin2bn(n.data(), 32, nullptr)), inv(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  // OpenSSL fails when a has no inverse. "none" differs from the "rejected" sentinel, so a value
  // that both sides refuse shows up as a mismatch.
  if (!BN_mod_inverse(inv.get(), bn_a.get(), bn_n.get(), ctx.get())) return "none";
  std::array<std::uint8_t, 32> out{};
  // Pads the result to 32 bytes so both sides give 64 hex digits and compare as plain strings.
  BN_bn2binpad(inv.get(), out.data(), 32);
  return to_hex(out);
}

std::string inverse(const std::array<std::uint8_t, 32>& a) {
  std::array<std::uint8_t, 32> out{};
  // Writes out only on success; a false return becomes "rejected".
  if (!detail::p256_order_inverse_vartime(a.data(), out.data())) return "rejected";
  return to_hex(out);
}

TEST(P256OrderInverse, MatchesOpenSslOnEdgeValues) {
  const std::string_view cases[] = {
      "01",
      "02",
      "03",
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",  // n - 1
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f",  // n - 2
      "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a9",  // (n + 1) / 2
      "8000000000000000000000000000000000000000000000000000000000000000",  // 2^255
      "010000000000000000000000000000000000000000000000",                  // 2^184: long zero runs
      "ffffffff00000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000010000000000000000",  // 2^64
      "00000000000000000000000000000000000000000000000000000000ffffffff",
  };
  for (const auto hex : cases) {
    const auto a = bytes32(hex);
    EXPECT_EQ(inverse(a), reference_inverse(a)) << hex;
  }
}

TEST(P256OrderInverse, MatchesOpenSslOnRandomValues) {
  std::mt19937_64 rng(256);
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 32> a{};
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
    // Clearing the top bit keeps a below 2^255, which is below n because kN starts with 0xff.
    a[0] &= 0x7f;  // below n
    // On i = 1, 5, 9, … the high 16 bytes are zeroed, giving values below 2^128.
    if (i % 4 == 1) std::fill(a.begin(), a.begin() + 16, 0);  // small values too
    ASSERT_EQ(inverse(a), reference_inverse(a)) << to_hex(a);
  }
}

TEST(P256OrderInverse, RejectsZeroAndValuesFromTheOrderUp) {
  const std::string_view cases[] = {
      "00",
      kN,
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  // Zero and every value from kN up must be refused.
  for (const auto hex : cases) EXPECT_EQ(inverse(bytes32(hex)), "rejected") << hex;
}

}  // namespace
}  // namespace kavro::crypto
