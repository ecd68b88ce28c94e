// The Keccak sponge: Keccak-256 known answers, and SHAKE128/SHAKE256 against OpenSSL's
// one-shot XOF over lengths that cross the rate boundaries, absorbed and squeezed in pieces.
#include "kavro/crypto/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "kavro/common/hex.hpp"

namespace kavro::crypto {
namespace {

// Builds the reference output with OpenSSL's fetched XOF in one update and one final call. EXPECT
// is used rather than ASSERT because ASSERT cannot appear in a function returning a value, and
// with out_len 0 the final call is skipped and an empty vector returned.
std::vector<std::uint8_t> openssl_xof(const char* name, std::span<const std::uint8_t> in, std::size_t out_len) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<std::uint8_t> out(out_len);
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md.get(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), in.data(), in.size()), 1);
  if (out_len > 0) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()), 1);
  }
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  // The i >> 8 term shifts each 256-byte block, so the pattern does not repeat every 256 bytes:
  // with seed 0, v[0] = 0 but v[256] = 1.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + seed * 7 + (i >> 8));
  return v;
}

TEST(Keccak256, MatchesTheEthereumAnswers) {
  // keccak256 uses the original Keccak padding, so these differ from SHA3-256 of the same input.
  EXPECT_EQ(to_hex(keccak256({})), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(to_hex(keccak256(as_bytes("abc"))), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

template <class Shake>
void check_against_openssl(const char* name) {
  // kRate is the sponge's block size in bytes, so the lengths below land on its block edges.
  const std::size_t rate = Shake::kRate;
  // Lengths around zero, one lane, one block and two blocks, where padding and block changes happen.
  const std::vector<std::size_t> lengths = {0,        1,        7,        8,           9,           rate - 2,
                                            rate - 1, rate,     rate + 1, 2 * rate - 1, 2 * rate,     2 * rate + 1,
                                            3 * rate + 17, 1000, 4096};
  // Piece sizes for absorbing and squeezing: one byte, odd, a lane, not a divisor of the rate.
  const std::vector<std::size_t> pieces = {1, 3, 8, 13, 1000};
  // Every input length is paired with every output length and every piece size, giving 15 × 15 × 5
  // = 1125 runs per variant.
  for (std::size_t in_len : lengths) {
    // Seeding with the length makes inputs of different lengths differ in content, not just size.
    const auto input = pattern(in_len, static_cast<unsigned>(in_len));
    for (std::size_t out_len : lengths) {
      const auto expected = openssl_xof(name, input, out_len);
      for (std::size_t piece : pieces) {
        Shake shake;
        // The min gives the final short piece, so in_len 9 with piece 8 absorbs 8 bytes and then
        // 1.
        for (std::size_t off = 0; off < in_len; off += piece)
          shake.absorb(std::span(input).subspan(off, std::min(piece, in_len - off)));
        std::vector<std::uint8_t> out(out_len);
        // Squeezing in pieces must continue one stream, matching OpenSSL's single output exactly.
        for (std::size_t off = 0; off < out_len; off += piece)
          shake.squeeze(std::span(out).subspan(off, std::min(piece, out_len - off)));
        ASSERT_EQ(out, expected) << name << " in " << in_len << " out " << out_len << " piece " << piece;
      }
    }
  }
}

TEST(Shake, Shake128MatchesOpenSsl) { check_against_openssl<Shake128>("SHAKE128"); }
TEST(Shake, Shake256MatchesOpenSsl) { check_against_openssl<Shake256>("SHAKE256"); }

TEST(Shake, ResetStartsAFreshStreamAndLateAbsorbIsIgnored) {
  Shake256 shake;
  shake.absorb(as_bytes("first"));
  std::array<std::uint8_t, 32> a{};
  shake.squeeze(a);
  shake.absorb(as_bytes("ignored"));  // already squeezing
  std::array<std::uint8_t, 32> b{};
  shake.squeeze(b);
  // substr(64) drops the first 32 bytes (64 hex digits), so b must be bytes 32 to 63 of the stream
  // for "first": the late absorb neither changed nor restarted it.
  EXPECT_EQ(to_hex(b), to_hex(openssl_xof("SHAKE256", as_bytes("first"), 64)).substr(64));

  // After reset the output must equal a fresh hash of "second" alone.
  shake.reset();
  shake.absorb(as_bytes("second"));
  std::array<std::uint8_t, 32> c{};
  shake.squeeze(c);
  EXPECT_EQ(to_hex(c), to_hex(openssl_xof("SHAKE256", as_bytes("second"), 32)));
}

}  // namespace
}  // namespace kavro::crypto
