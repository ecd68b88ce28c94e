// Short previews of digests for log lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavro::core::detail {

// The first `n` characters (not bytes) of a UTF-8 text, or the whole text when shorter.
inline std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

}  // namespace kavro::core::detail
