// Strict base64: RFC 4648 answers and the decoder's refusal texts.
#include "kavro/common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro/common/hex.hpp"

namespace kavro {
namespace {

TEST(Base64, EncodesAndDecodesTheRfc4648Answers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(Base64, RefusesNonCanonicalTextWithItsMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Length 4n + 1 is judged first, unless its last character is itself invalid.
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9v=", "Encoded text cannot have a 6-bit remainder."},
      {"Zm 9v", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      // Characters outside the alphabet, including whitespace and the URL-safe symbols.
      {"Zm9v\nZg==", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9vZm9v\n\n\n", "Invalid byte 10, offset 8."},
      // A line end after padded text is a symbol after "=", reported at the first "=".
      {"Zm9vZg==\n\n\n", "Invalid byte 61, offset 6."},
      {"Zm-9", "Invalid byte 45, offset 2."},
      {"Zm_9", "Invalid byte 95, offset 2."},
      {" Zm9", "Invalid byte 32, offset 0."},
      // Misplaced pad characters.
      {"Z===", "Invalid byte 61, offset 1."},
      {"=Zm9", "Invalid byte 61, offset 0."},
      {"Zm=v", "Invalid byte 61, offset 2."},
      {"Zg==Zg==", "Invalid byte 61, offset 2."},
      {"Zm9=Zm9v", "Invalid byte 61, offset 3."},
      // Missing or extra pad characters in the last group.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vZg", "Invalid padding"},
      // Bits beyond the last whole byte must be zero.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZm9=", "Invalid last symbol 57, offset 6."},
  };
  for (const auto& [text, message] : cases) {
    const auto r = base64_decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(Base64, SignatureLengthsNeedTheirPadCharacters) {
  const std::vector<std::uint8_t> sig(64, 0x5a);
  const std::string encoded = base64_encode(sig);
  ASSERT_EQ(encoded.size(), 88u);
  ASSERT_EQ(encoded.substr(86), "==");
  const auto r = base64_decode(encoded.substr(0, 86));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid padding");
  const auto full = base64_decode(encoded);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, sig);
}

}  // namespace
}  // namespace kavro
