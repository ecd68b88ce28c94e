// The sealed layout nonce || ciphertext || tag: fresh nonces, AAD binding, the empty message,
// and refusal of short or altered input.
#include "kavro/crypto/sealed_message.hpp"

#include <gtest/gtest.h>

#include "kavro/common/hex.hpp"

namespace kavro::crypto {
namespace {

TEST(SealedMessage, LaysOutNonceCiphertextTagUnderFreshNonces) {
  const SecretBytes key(std::vector<std::uint8_t>(32, 7));
  const auto plain = as_bytes("Secret message");
  const auto a = seal_message(key, plain, as_bytes("correct-aad"));
  const auto b = seal_message(key, plain, as_bytes("correct-aad"));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), plain.size() + kSealedOverhead);
  EXPECT_NE(std::vector(a->begin(), a->begin() + 12), std::vector(b->begin(), b->begin() + 12));
  // The body after the nonce is exactly what the bare cipher makes under that nonce.
  const auto body = aes256_gcm_seal(key, std::span(*a).first(12), plain, as_bytes("correct-aad"));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(std::vector(a->begin() + 12, a->end()), *body);
  const auto opened = open_message(key, *b, as_bytes("correct-aad"));
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->equals(plain));
  EXPECT_EQ(open_message(key, *a, as_bytes("wrong-aad")).error(), "authentication failed");
}

TEST(SealedMessage, EmptyPlaintextShortAndAlteredInput) {
  const SecretBytes key(std::vector<std::uint8_t>(32, 9));
  const auto sealed = seal_message(key, {});
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->size(), 28u);
  EXPECT_TRUE(open_message(key, *sealed)->empty());
  EXPECT_FALSE(open_message(key, std::span(*sealed).first(27)).ok());
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    auto damaged = *sealed;
    damaged[i] ^= 0x01;
    EXPECT_EQ(open_message(key, damaged).error(), "authentication failed") << i;
  }
}

}  // namespace
}  // namespace kavro::crypto
