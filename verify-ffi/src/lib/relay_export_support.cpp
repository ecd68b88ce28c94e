#include "relay_export_support.hpp"

namespace kavro::ffi {

std::string_view log_prefix16(std::string_view text) {
  if (text.size() <= 16) return text;
  std::size_t end = 16;
  // Back off continuation bytes so the line never ends inside a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::int32_t hand_out(const std::string& json, std::uint8_t** out, std::size_t* out_len) {
  return copy_out(as_bytes(json), out, out_len) ? Success : InternalError;
}

}  // namespace kavro::ffi
