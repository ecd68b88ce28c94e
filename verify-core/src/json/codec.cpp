/*
 * Writes a dynamic JSON Value by recursing on its kind, and turns byte vectors into hex strings
 * and back through the JSON Writer and Reader.
 */
#include "kavro/core/json/codec.hpp"

#include "kavro/common/hex.hpp"

namespace kavro::core::json {

// Recurses once per level of array or object nesting; object members are written in the order
// as_object() iterates them.
void Codec<Value>::write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.as_bool()); break;
    case Value::Kind::Unsigned: w.u64(v.as_unsigned()); break;
    case Value::Kind::Signed: w.i64(v.as_signed()); break;
    case Value::Kind::Float: w.f64(v.as_float()); break;
    case Value::Kind::String: w.string(v.as_string()); break;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& e : v.as_array()) write(w, e);
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write(w, e);
      }
      w.end_object();
      break;
  }
}

// Reads one JSON string and turns each pair of hex digits into one byte, high digit first; for
// example "0a1f" gives {0x0A, 0x1F}.
bool HexBytes::read(Reader& r, std::vector<std::uint8_t>& v) {
  std::string_view s;
  if (!r.read_str(s, "a hex encoded string")) return false;
  // The length is checked before v is cleared, so on this error v keeps its old contents; an
  // invalid digit later leaves v partly filled.
  if (s.size() % 2 != 0) return r.fail_here("Odd number of digits");
  v.clear();
  v.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_digit_value(static_cast<unsigned char>(s[i]));
    const int lo = hex_digit_value(static_cast<unsigned char>(s[i + 1]));
    if (hi < 0 || lo < 0) {
      // The position is the index inside the decoded string, while the reader's line and column
      // come from fail_here, just past the closing quote.
      const std::size_t bad = hi < 0 ? i : i + 1;
      return r.fail_here("Invalid character '" + std::string(1, s[bad]) + "' at position " + std::to_string(bad));
    }
    v.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

void HexBytes::write(Writer& w, const std::vector<std::uint8_t>& v) { w.string(to_hex(v)); }

}  // namespace kavro::core::json
