#include "kavro/common/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace kavro {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::string invalid_byte(unsigned char value, std::size_t offset) {
  return fmt::format("Invalid byte {}, offset {}.", value, offset);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
    out += kPad;
  }
  return out;
}

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const std::size_t len = text.size();
  if (len % 4 == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last != kPad && kDecode[last] == kInvalid) return make_err(invalid_byte(last, len - 1));
    return make_err(std::string("Encoded text cannot have a 6-bit remainder."));
  }

  const std::size_t last_group = len == 0 ? 0 : (len - 1) / 4;
  std::vector<std::uint8_t> out;
  out.reserve(len / 4 * 3);
  std::uint32_t acc = 0;
  int acc_bits = 0;
  std::size_t symbols_in_last_group = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::size_t last_symbol_offset = 0;

  for (std::size_t i = 0; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == kPad) {
      // Padding belongs only at the end of the last group, after at least two symbols.
      if (pads == 0 && (i / 4 != last_group || i % 4 < 2)) return make_err(invalid_byte(b, i));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return make_err(invalid_byte(kPad, first_pad));
    const std::uint8_t v = kDecode[b];
    if (v == kInvalid) return make_err(invalid_byte(b, i));
    if (i / 4 == last_group) ++symbols_in_last_group;
    last_symbol_offset = i;
    acc = (acc << 6) | v;
    acc_bits += 6;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> acc_bits));
      acc &= (1u << acc_bits) - 1;
    }
  }

  if (len > 0 && symbols_in_last_group + pads != 4) return make_err(std::string("Invalid padding"));
  // Two or three symbols in the last group leave 4 or 2 bits that no byte uses; they must be 0.
  if (acc_bits > 0 && acc != 0) {
    return make_err(fmt::format("Invalid last symbol {}, offset {}.",
                                static_cast<unsigned char>(text[last_symbol_offset]), last_symbol_offset));
  }
  return out;
}

}  // namespace kavro
