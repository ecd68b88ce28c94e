// Lowercase hexadecimal text for byte strings, and strict parsing back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

std::string to_hex(std::span<const std::uint8_t> bytes);
// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts upper- and lowercase digits; an odd length or any other character gives nullopt.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace kavro
