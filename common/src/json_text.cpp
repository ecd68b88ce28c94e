/*
 * Writes text as quoted JSON string literals and checks whether text is well-formed UTF-8.
 * append_json_string escapes quotes, backslashes and bytes below 0x20, and copies every other byte
 * unchanged, so bytes of 0x80 and above pass through as they are. is_valid_utf8 works on its own
 * and rejects overlong forms, surrogates and code points above 0x10FFFF.
 */
#include "kavro/common/json_text.hpp"

#include <cstdint>

namespace kavro {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Ordinary bytes are not copied one by one; each run between escapes is appended in one call.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the pending run before this byte's escape; run then points past it.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  // Copies the tail after the last escape, or the whole string when nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string json_quote(std::string_view s) {
  std::string out;
  // Reserves for the common case of nothing to escape: the text plus two quotes.
  out.reserve(s.size() + 2);
  append_json_string(out, s);
  return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) { ++i; continue; }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text fails.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms fail here: C0 80 decodes to 0, below 0x80, so that two-byte form is rejected.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace kavro
