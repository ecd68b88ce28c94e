/*
 * Converts byte spans to lowercase hex text and back, and compares byte spans with OpenSSL's
 * CRYPTO_memcmp, whose running time does not depend on where the spans first differ.
 */
#include "kavro/common/hex.hpp"

#include <openssl/crypto.h>

namespace kavro {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // An odd length cannot split into whole bytes, so the text is rejected before any parsing.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(static_cast<unsigned char>(text[2 * i]));
    const int lo = hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
    // One digit that hex_digit_value rejects fails the whole text; no partial result is returned.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling CRYPTO_memcmp, whose data pointers may then be null.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kavro
