/*
 * Tests P-256 key derivation, deterministic signing and verification against the RFC 6979 A.2.5
 * vectors, recorded signatures, random keys and concurrent callers. Scalars are built as
 * SecretBytes from hex. Public keys are compared in the uncompressed 04-prefixed form. Signatures
 * are 64 bytes, with r in the first 32 and s in the last 32. The tests share only the constant key
 * and need no order among themselves.
 */
#include "kavro/crypto/p256.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "kavro/common/hex.hpp"

namespace kavro::crypto {
namespace {

// Dereferences the parsed hex without checking, so the argument must be valid hex.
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
    // The message is passed as raw bytes, and the function itself hashes it; the vectors are the
    // SHA-256 ones.
    auto sig = p256_sign_deterministic(d, as_bytes(c.message));
    ASSERT_TRUE(sig) << c.message;
    EXPECT_EQ(to_hex(std::span(*sig).first(32)), c.r) << c.message;
    EXPECT_EQ(to_hex(std::span(*sig).last(32)), c.s) << c.message;
    // Round trip: the derived public key must accept the known-answer signature.
    EXPECT_TRUE(p256_verify(pub, as_bytes(c.message), *sig));
  }
}

// Signatures recorded before the nonce inversion was reworked: the RFC 6979 nonce fixes every
// byte, so the blinded inversion must reproduce them exactly. Keys at both ends of the range;
// digests at and above n (reduced to e mod n: a digest equal to n signs like a zero digest).
TEST(P256, ReproducesRecordedSignatures) {
  constexpr std::string_view kOne = "0000000000000000000000000000000000000000000000000000000000000001";
  constexpr std::string_view kNMinus1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  constexpr std::string_view kSmall = "000000000000000000000000000000000000000000000000000000000000002a";
  // Top byte 0x7f and low bit set, so the key is well inside the range but has both ends of its
  // bytes non-zero.
  constexpr std::string_view kHighBit = "7f00000000000000000000000000000000000000000000000000000000000001";
  struct Case {
    std::string_view key;
    bool is_digest;  // `input` is a hex digest rather than a message
    std::string_view input, signature;
  };
  // The all-0xff digest lies above n, so it exercises the reduction of e mod n without being equal
  // to n.
  const Case cases[] = {
      {kA25Key, false, "", "0338197042a13192bec427db63c8d2dece6a08dbcc3d5181a9983e62032b023098feda6c583d409233023308d3848aa21b64381d85ee6e1c090a5d11fb7be0c7"},
      {kA25Key, false, "The quick brown fox jumps over the lazy dog", "6f2cbe1eddf43cc14f3412c503bc230cdd5e5e0ad0e30bc60cb14687620c73f7f61db1639beb48f78a9d1750a5606291e8d32392ff133cd706c56757fa3d1b9b"},
      {kOne, false, "", "0e69cb117664cedd6734e80151eabd388de266533e163fbe8ea463065c0fd71ac284e67e0baf2cf8e07896a5c5f222cad11e35c997c18c59d79bdbad6881783c"},
      {kOne, false, "The quick brown fox jumps over the lazy dog", "e869a2415f7a6731eceaf5a2f20274375debdf1b3170f789cabbdc7a8bdbc3355e027d97f84ffbd52fa1e0501b92131c27b645a7af08ede86aebcc5560aa35f2"},
      {kNMinus1, false, "", "9a4460ec5a9484c194d61987c2d9bddb2ada0e708fdf51ae0fe5974d8580012dc3f2dbedc40a96ef521afd115ad45c3043e30d612fcdd411ec3833abd6715b4d"},
      {kNMinus1, false, "The quick brown fox jumps over the lazy dog", "f4024fd6bdf61625dc77a19d642dfe476f840368f166f993c4a5b2e6faa90d9b85c14a86bec44bafe129da8a0dc7eb931c68b573d11354a8666b373d7ae98cae"},
      {kSmall, false, "", "2928706de32a976ae2600f811cb74450fb81aabe271211119e8165d5f71038d53fbd724e66e0a78dda057fdc7aed18927e9fea0020d7afe0d297f95c6cd16fda"},
      {kSmall, false, "The quick brown fox jumps over the lazy dog", "c1aefe2f094786224d7cb8925f3cbc4c900849255afb2b73014da17ade6055731baf54fd3c38cdec400dc503f759e43ee0add09741d7b06a750ea60ea63832be"},
      {kHighBit, false, "", "0b083648d753a8bde0b2c45136eac044484bb77c2fc90dc21bbfedbc064268d4195767638897adfba7310c24336533bf79ff5c461f7d41cb43d399053bc748e4"},
      {kHighBit, false, "The quick brown fox jumps over the lazy dog", "096d06e4c32e2950dda4c6ac1aa59aa842cd8a4adab63f1c4f5b1c376950d399ad6b020b0edbcf91c8d393cd440922f378e5a3ebc8cc8f21aa6bb7fadd694acb"},
      {kA25Key, true, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "1f2adbc54b88764c279f689fc9505959fc9e73e80dc20889a4e0be91865de75b9d109b65e2fbfc0ae42ba0b2e5f03670cd458cff4882df6783f3d93d607d1755"},
      {kA25Key, true, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", "68897a78df51058b490c6012251c95921abba96e2e488c8cc998942e440db9b780587fb387363a1df2c9e83c00f8ca990fc0a55b5e470946499b82ca3b552a87"},
      {kA25Key, true, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550", "c675c43e829a5e838be6014515bcc7d82fb8d3053c770d32d322a9e9e35530e749996eb95b9f4471484b96cd60fef80a14f6504ed7279e133404a61e1ab8aee5"},
      {kA25Key, true, "0000000000000000000000000000000000000000000000000000000000000000", "68897a78df51058b490c6012251c95921abba96e2e488c8cc998942e440db9b780587fb387363a1df2c9e83c00f8ca990fc0a55b5e470946499b82ca3b552a87"},
      {kNMinus1, true, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", "668805e94b02193f59cb7b33dd8ae4195cfb767fd46b58893926cc19497f1dc31d883e8bfba9f070c9fb808695c304d1427c899ae8e988dc067b3b9113aa67f2"},
      {kNMinus1, true, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550", "72201a0150439e124206ec8cec6b3dc049e61f63ed757e88595af08c031aaea74e22228ea37e9c3817d6c9fcf1679f3ec1680663ec20a80c05418fa044075936"},
  };
  for (const auto& c : cases) {
    const SecretBytes d = secret_hex(c.key);
    std::optional<P256Signature> sig;
    if (c.is_digest) {
      const auto digest = *from_hex(c.input);
      // The fixed-extent span takes exactly 32 bytes, so each digest input must be 64 hex digits.
      sig = p256_sign_digest_deterministic(d, std::span<const std::uint8_t, 32>(digest.data(), 32));
    } else {
      sig = p256_sign_deterministic(d, as_bytes(c.input));
    }
    ASSERT_TRUE(sig) << c.key << " " << c.input;
    EXPECT_EQ(to_hex(*sig), c.signature) << c.key << " " << c.input;
  }
}

TEST(P256, SignaturesStayDeterministicAndVerifyForManyKeys) {
  // Each signature draws a fresh blinding factor for the nonce inversion; none may show.
  std::mt19937_64 rng(6979);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> key(32);
    // Rejection sampling: bytes are redrawn until the scalar is valid, so zero or values from n up
    // never reach signing.
    do {
      for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    } while (!p256_is_valid_scalar(key));
    const SecretBytes d(key);
    // The length runs from 0 to 99 bytes, so empty messages occur too.
    std::vector<std::uint8_t> message(rng() % 100);
    for (auto& b : message) b = static_cast<std::uint8_t>(rng());
    const auto first = p256_sign_deterministic(d, message);
    const auto second = p256_sign_deterministic(d, message);
    ASSERT_TRUE(first && second);
    // Byte-for-byte equality of two calls shows the per-signature blinding never changes the
    // output.
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(p256_verify(*p256_public_key(d), message, *first)) << i;
  }
}

TEST(P256, SignsFromManyThreadsAtOnce) {
  const SecretBytes d = secret_hex(kA25Key);
  // The reference is computed once on the calling thread before any worker starts.
  const auto expected = *p256_sign_deterministic(d, as_bytes("sample"));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const auto sig = p256_sign_deterministic(d, as_bytes("sample"));
        // The atomic counter keeps concurrent increments from being lost across the 4 × 50 = 200
        // signatures.
        if (!sig || *sig != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The count is read only after the join, so every worker's increments are included.
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(P256, RejectsScalarsOutsideTheGroupOrder) {
  const std::string_view n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string_view n_minus_1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  // Boundaries: n is refused and n − 1 is accepted, all-zero is refused, and 31 bytes is refused
  // by length alone.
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
  // Flipping the low bit of byte 10 changes r only.
  sig[10] ^= 1;
  EXPECT_FALSE(p256_verify(pub, as_bytes("sample"), sig));
  auto bad_pub = pub;
  bad_pub[5] ^= 1;  // off the curve
  // A fresh signature makes the altered key the only difference from a valid triple.
  EXPECT_FALSE(p256_verify(bad_pub, as_bytes("sample"), *p256_sign_deterministic(d, as_bytes("sample"))));
}

}  // namespace
}  // namespace kavro::crypto
