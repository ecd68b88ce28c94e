#include "kavro/crypto/p256.hpp"

#include <gtest/gtest.h>

#include "kavro/common/hex.hpp"

namespace kavro::crypto {
namespace {

SecretBytes secret_hex(std::string_view h) { return SecretBytes(*from_hex(h)); }

// RFC 6979 appendix A.2.5 (P-256, SHA-256).
constexpr std::string_view kA25Key = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

TEST(P256, DerivesTheRfc6979PublicKey) {
  auto pub = p256_public_key(secret_hex(kA25Key));
  ASSERT_TRUE(pub);
  EXPECT_EQ(to_hex(*pub),
            "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
}

TEST(P256, SignsTheRfc6979Vectors) {
  struct Case {
    std::string_view message, r, s;
  };
  const Case cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  const SecretBytes d = secret_hex(kA25Key);
  const auto pub = *p256_public_key(d);
  for (const auto& c : cases) {
    auto sig = p256_sign_deterministic(d, as_bytes(c.message));
    ASSERT_TRUE(sig) << c.message;
    EXPECT_EQ(to_hex(std::span(*sig).first(32)), c.r) << c.message;
    EXPECT_EQ(to_hex(std::span(*sig).last(32)), c.s) << c.message;
    EXPECT_TRUE(p256_verify(pub, as_bytes(c.message), *sig));
  }
}

TEST(P256, RejectsScalarsOutsideTheGroupOrder) {
  const std::string_view n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string_view n_minus_1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  EXPECT_FALSE(p256_is_valid_scalar(*from_hex(n)));
  EXPECT_FALSE(p256_is_valid_scalar(std::vector<std::uint8_t>(32, 0)));
  EXPECT_FALSE(p256_is_valid_scalar(std::vector<std::uint8_t>(31, 1)));
  EXPECT_TRUE(p256_is_valid_scalar(*from_hex(n_minus_1)));
  EXPECT_FALSE(p256_public_key(secret_hex(n)));
}

TEST(P256, VerifyRejectsTamperedInput) {
  const SecretBytes d = secret_hex(kA25Key);
  const auto pub = *p256_public_key(d);
  auto sig = *p256_sign_deterministic(d, as_bytes("sample"));
  EXPECT_FALSE(p256_verify(pub, as_bytes("samplf"), sig));
  sig[10] ^= 1;
  EXPECT_FALSE(p256_verify(pub, as_bytes("sample"), sig));
  auto bad_pub = pub;
  bad_pub[5] ^= 1;  // off the curve
  EXPECT_FALSE(p256_verify(bad_pub, as_bytes("sample"), *p256_sign_deterministic(d, as_bytes("sample"))));
}

}  // namespace
}  // namespace kavro::crypto
