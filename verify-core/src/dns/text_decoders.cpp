/*
 * Provides strict text decoders: pairs of hex digits become bytes, and decimal strings become u64
 * or i64 values. Anything other than digits after an optional sign is rejected, and overflow is
 * checked before each multiply. The error text is a fixed message, or for hex it names the bad
 * byte as a quoted character literal together with its byte position.
 */
#include "kavro/core/dns/text_decoders.hpp"

#include <fmt/format.h>

namespace kavro::core {

namespace {

// Accepts either letter case; -1 marks a non-hex byte.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte written as a character literal, each byte standing for the code point of its value
// (the decoder works on bytes, not on characters): printable ones as they are, the rest escaped.
std::string char_literal(unsigned char c) {
  switch (c) {
    case '\t': return R"('\t')";
    case '\r': return R"('\r')";
    case '\n': return R"('\n')";
    case '\'': return R"('\'')";
    case '\\': return R"('\\')";
    case '\0': return R"('\0')";
    default: break;
  }
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // U+00A0..U+00FF in UTF-8.
  const char utf8[2] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
  // For example, 0xE9 is written as the bytes C3 A9, printing 'é'.
  return fmt::format("'{}'", std::string_view(utf8, 2));
}

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

}  // namespace

Result<std::vector<std::uint8_t>, std::string> decode_hex_digits(std::string_view text) {
  // Odd length is rejected before any digit is checked; empty text decodes to an empty vector.
  if (text.size() % 2 != 0) return make_err(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(text[i + 1]);
    const int hi = hex_digit(a);
    // When both bytes of a pair are bad, the first one is reported.
    if (hi < 0) return make_err(fmt::format("Invalid character {} at position {}", char_literal(a), i));
    const int lo = hex_digit(b);
    if (lo < 0) return make_err(fmt::format("Invalid character {} at position {}", char_literal(b), i + 1));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

Result<std::uint64_t, std::string> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return make_err(std::string(kEmpty));
  // A lone sign counts as an invalid digit. Only '+' is stripped here, so any '-' (even "-0")
  // fails in the digit loop.
  if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) return make_err(std::string(kInvalidDigit));
  if (text[0] == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return make_err(std::string(kInvalidDigit));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value*10+digit cannot exceed the maximum before computing it:
    // 18446744073709551615 is accepted, while 18446744073709551616 fails on its last digit.
    if (value > (UINT64_MAX - digit) / 10) return make_err(std::string(kTooLarge));
    value = value * 10 + digit;
  }
  return value;
}

Result<std::int64_t, std::string> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return make_err(std::string(kEmpty));
  if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) return make_err(std::string(kInvalidDigit));
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  // Accumulate towards the sign so that INT64_MIN needs no special case.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return make_err(std::string(kInvalidDigit));
    const int digit = c - '0';
    if (negative) {
      // The division truncates toward zero, which keeps the bound exact: "-9223372036854775808"
      // passes with its last digit 8, while "-9223372036854775809" fails.
      if (value < (INT64_MIN + digit) / 10) return make_err(std::string(kTooSmall));
      value = value * 10 - digit;
    } else {
      if (value > (INT64_MAX - digit) / 10) return make_err(std::string(kTooLarge));
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace kavro::core
