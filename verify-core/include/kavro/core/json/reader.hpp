// The strict JSON reader underneath every record reader.
//
// Codecs (codec.hpp, record.hpp) call the typed reads below; each returns false on failure and
// leaves the first error in the reader, so a failure travels up as a plain `return false`. The
// error keeps the position where the reader stopped: after a scalar that had the wrong type or
// value, before a "[" or "{" that had the wrong type, at the offending byte for syntax errors.
// Errors raised by a record's own rules (duplicate, missing, length, and fail()) get their
// position from the enclosing object or array once the reader has moved past blanks and, if it
// is next, the closing bracket: "{}" read as a record with a required member reports
// "missing field `x` at line 1 column 2".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kavro/core/json/error.hpp"
#include "kavro/core/json/function_ref.hpp"

namespace kavro::core::json {

class Reader;
class Value;

// What the reader found where it expected something else, as the messages show it:
// string "a\"b", integer `-1`, floating point `4096.0`, boolean `true`, null, sequence, map.
struct Unexpected {
  enum class Kind { Bool, Unsigned, Signed, Float, Str, Null, Seq, Map, UnitVariant, Other };
  Kind kind = Kind::Other;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;  // the string for Str, the description for Other

  static Unexpected boolean(bool v) { Unexpected x; x.kind = Kind::Bool; x.b = v; return x; }
  static Unexpected unsigned_int(std::uint64_t v) { Unexpected x; x.kind = Kind::Unsigned; x.u = v; return x; }
  static Unexpected signed_int(std::int64_t v) { Unexpected x; x.kind = Kind::Signed; x.i = v; return x; }
  static Unexpected floating(double v) { Unexpected x; x.kind = Kind::Float; x.f = v; return x; }
  static Unexpected str(std::string_view v) { Unexpected x; x.kind = Kind::Str; x.text = v; return x; }
  static Unexpected null() { Unexpected x; x.kind = Kind::Null; return x; }
  static Unexpected seq() { Unexpected x; x.kind = Kind::Seq; return x; }
  static Unexpected map() { Unexpected x; x.kind = Kind::Map; return x; }
  static Unexpected other(std::string_view description) { Unexpected x; x.text = description; return x; }

  std::string to_string() const;
};

// Inside Reader::read_seq / read_struct: steps through the elements of one array.
class SeqAccess {
 public:
  explicit SeqAccess(Reader& r) noexcept : r_(r) {}
  // Moves to the next element and sets `more`; at the closing "]" (left unread) `more` is false.
  [[nodiscard]] bool next(bool& more);
  Reader& reader() noexcept { return r_; }

 private:
  Reader& r_;
  bool first_ = true;
};

// Inside Reader::read_map / read_struct: steps through the members of one object.
class MapAccess {
 public:
  explicit MapAccess(Reader& r) noexcept : r_(r) {}
  // Reads the next key; at the closing "}" (left unread) `more` is false. The view stays valid
  // until the next read from the reader.
  [[nodiscard]] bool next_key(std::string_view& key, bool& more);
  // Reads the ":" after a key; the value follows.
  [[nodiscard]] bool begin_value();
  // Reads the ":" and skips the value, whatever it holds.
  [[nodiscard]] bool skip_value();
  Reader& reader() noexcept { return r_; }

 private:
  Reader& r_;
  bool first_ = true;
};

// One variant of an externally tagged enumeration: "name", or {"name": null}, or, for a variant
// that carries a value, {"name": value}.
struct Variant {
  std::string_view name;
  bool has_content = false;
};

class Reader {
 public:
  // Arrays and objects may nest 127 deep; the 128th level (the top level counting as the first)
  // fails with "recursion limit exceeded".
  static constexpr int kDepthLimit = 128;

  explicit Reader(std::string_view input, int depth_limit = kDepthLimit) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool failed() const noexcept { return failed_; }
  // The first error, with its line and column.
  Error error() const;
  // Bytes consumed so far.
  std::size_t offset() const noexcept { return pos_; }
  // How many more levels of nesting are allowed from here.
  int remaining_depth() const noexcept { return depth_; }

  // After the top-level value: only blanks (space, tab, line feed, carriage return) may follow,
  // anything else fails with "trailing characters".
  [[nodiscard]] bool end();

  // --- Scalars. A value of another kind fails with "invalid type: <found>, expected <expected>".
  [[nodiscard]] bool read_string(std::string& out);
  // As read_string, without a copy: the view is valid until the next read.
  [[nodiscard]] bool read_str(std::string_view& out, std::string_view expected = "a string");
  [[nodiscard]] bool read_bool(bool& out);
  // Integers: a number with a fraction or an exponent, or beyond 64 bits, is a floating point
  // (invalid type); an integer outside [0, max] or [min, max] is an invalid value.
  [[nodiscard]] bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  [[nodiscard]] bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  [[nodiscard]] bool read_f64(double& out, std::string_view expected = "f64");
  // The JSON null, expected as "unit".
  [[nodiscard]] bool read_unit();
  // Consumes a null if one comes next and tells so; anything else is left unread.
  [[nodiscard]] bool read_null(bool& was_null);

  // --- Containers. `visit` pulls the elements; the reader checks the brackets, the commas and
  // the nesting depth around it.
  [[nodiscard]] bool read_seq(std::string_view expected, FunctionRef<bool(SeqAccess&)> visit);
  [[nodiscard]] bool read_map(std::string_view expected, FunctionRef<bool(MapAccess&)> visit);
  // A record: an object (`visit_map`) or an array of its members in order (`visit_seq`).
  [[nodiscard]] bool read_struct(std::string_view expected, FunctionRef<bool(MapAccess&)> visit_map,
                                 FunctionRef<bool(SeqAccess&)> visit_seq);
  // An externally tagged enumeration; sets `index` into `variants`. `content` reads the value
  // of a variant that carries one; a unit variant given with a value fails (expected "unit"),
  // a variant with content given as a bare string fails with
  // "invalid type: unit variant, expected newtype variant".
  [[nodiscard]] bool read_enum(std::span<const Variant> variants, std::size_t& index,
                               FunctionRef<bool(Reader&, std::size_t)> content);
  // As above, for variants without content (a variant marked with content reads null).
  [[nodiscard]] bool read_enum(std::span<const Variant> variants, std::size_t& index);

  // Any value into the generic model (value.hpp).
  [[nodiscard]] bool read_value(Value& out);
  // Skips one value of any kind (checking its syntax, not the UTF-8 of its strings).
  [[nodiscard]] bool skip_value();
  // Checks one value like read_value and returns its text, for readers that try several shapes.
  // Read it again with Reader(raw, remaining_depth()).
  [[nodiscard]] bool capture_value(std::string_view& raw);

  // --- Errors for codecs. Each records the error unless one is already recorded, and returns
  // false. fail() leaves the position to the enclosing value (see the top of this file);
  // fail_here() takes the current one.
  bool fail(std::string message);
  bool fail_here(std::string message);
  bool invalid_type(const Unexpected& found, std::string_view expected);
  bool invalid_value(const Unexpected& found, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  bool missing_field(std::string_view name);
  bool duplicate_field(std::string_view name);
  bool unknown_variant(std::string_view name, std::span<const Variant> variants);

 private:
  friend class SeqAccess;
  friend class MapAccess;
  enum class Code : unsigned char;
  struct Number;

  int peek() const noexcept { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  int peek_or_null() const noexcept { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : 0; }
  int skip_blanks() noexcept;
  bool syntax(Code code);       // at the bytes consumed so far
  bool peek_syntax(Code code);  // at the byte looked at but not consumed
  bool fail_at(std::size_t offset, std::string message);
  bool fix_position();
  bool peek_invalid_type(std::string_view expected);
  bool parse_ident(std::string_view rest);
  bool parse_integer(bool positive, Number& n, std::size_t start);
  bool parse_number(bool positive, std::uint64_t significand, Number& n, std::size_t start);
  bool parse_long_integer(Number& n, std::size_t start);
  bool parse_decimal(Number& n, std::size_t start);
  bool parse_exponent(Number& n, std::size_t start);
  bool finish_float(Number& n, std::size_t start);
  bool read_number(Number& n, std::string_view expected);
  bool ignore_integer();
  bool ignore_decimal();
  bool ignore_exponent();
  // Moves to the next quote, backslash or control character (returned; -1 at the end) and
  // sets `non_ascii` if it passed a byte outside ASCII.
  int skip_plain_text(bool& non_ascii) noexcept;
  bool parse_str(std::string_view& out);
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex_escape(std::uint16_t& out);
  bool ignore_str();
  bool ignore_escape();
  bool enter();
  void leave() noexcept { ++depth_; }
  bool end_seq();
  bool end_map();
  // The elements of the container whose opening bracket is next, and its closing bracket.
  template <class Access>
  bool read_inside(FunctionRef<bool(Access&)> visit);
  bool parse_object_colon();
  bool next_element(char close, bool& first, Code missing_comma, Code eof, int& c);
  bool read_variant_name(std::span<const Variant> variants, std::size_t& index);
  // Reads one value into `out`, or, with null, only checks it exactly as reading would.
  bool read_value_at(Value* out);

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_;
  std::string scratch_;  // decoded text of a string with escapes
  std::string frames_;   // open containers while skipping a value
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t err_offset_ = 0;
  std::string err_message_;
};

}  // namespace kavro::core::json
