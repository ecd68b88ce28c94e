/*
 * Turns JSON errors into text: an Error gets its line and column appended, and an Unexpected value
 * becomes the phrase used in invalid type and invalid value messages.
 */
#include "kavro/core/json/error.hpp"

#include "kavro/common/log.hpp"
#include "kavro/core/json/reader.hpp"
#include "kavro/core/json/writer.hpp"

namespace kavro::core::json {

std::string Error::to_string() const {
  // Line zero means no position was recorded, so the message stands alone.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Unexpected::to_string() const {
  switch (kind) {
    // Example: an unsigned 300 gives "integer `300`"; string text is quoted through debug_quote.
    case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
    case Kind::Signed: return "integer `" + std::to_string(i) + "`";
    case Kind::Float: {
      std::string s = "floating point `";
      append_double_plain(s, f);
      s += '`';
      return s;
    }
    case Kind::Str: return "string " + kavro::log::debug_quote(text);
    case Kind::Null: return "null";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
    case Kind::Other: break;
  }
  // Other falls through to its own text, used as it is.
  return std::string(text);
}

}  // namespace kavro::core::json
