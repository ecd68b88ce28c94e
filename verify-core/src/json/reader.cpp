/*
 * Parses JSON text on demand: callers ask for the value they expect next (a string, a number in
 * range, a bool, a sequence, a map, a struct or an enum), and each read method skips blanks,
 * checks the first byte and consumes exactly that value from pos_, with strings viewing the input
 * or scratch_. Every method returns false on failure and only the first failure is kept; syntax
 * errors carry the offset where they were found, while type and value errors start without one and
 * fix_position later pins them to where the reader stopped. Containers go through read_inside,
 * which spends one unit of depth_ and hands a SeqAccess or MapAccess to the caller's visitor;
 * their next and next_key calls step over commas through next_element before the closing bracket
 * is checked. skip_value and capture_value check values without building them, read_value builds a
 * Value tree, and error() turns the stored offset into a line and column.
 */
#include "kavro/core/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

#include "kavro/common/hex.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/core/json/value.hpp"

namespace kavro::core::json {

// Each enumerator indexes kTexts in code_text, so both lists must keep the same order and length.
enum class Reader::Code : unsigned char {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

namespace {

const char* code_text(int code) {
  static constexpr const char* kTexts[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return kTexts[code];
}

// Takes an int so that -1, which skip_blanks returns at the end of input, is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Encodes one code point in one to four bytes chosen by its range; for example 0xE9 becomes 0xC3
// 0xA9, and 0x1F600 becomes four bytes starting with 0xF0. Surrogates never arrive here, since
// parse_unicode_escape combines or refuses them.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decimal exponent of the leading significant digit of a JSON number literal whose value is not
// zero, saturated far beyond the range of a double. Only its sign matters: it tells an overflow
// from an underflow when the conversion reports the value out of range.
long long leading_exponent(std::string_view lit) {
  // Example: "123.4e2" counts three integer digits, so mag is 2, and the exponent adds 2, giving
  // 4, the exponent of 12340.
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long long mag = 0;
  bool found = false;
  long long int_digits = 0;
  while (i < lit.size() && is_digit(lit[i])) {
    if (!found && lit[i] != '0') found = true;
    if (found) ++int_digits;
    ++i;
  }
  if (found) {
    mag = int_digits - 1;
  } else if (i < lit.size() && lit[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < lit.size() && lit[i] == '0') { ++zeros; ++i; }
    mag = -(zeros + 1);
  }
  while (i < lit.size() && lit[i] != 'e' && lit[i] != 'E') ++i;
  // Any fraction digits left were stepped over; the exponent is then added with its sign, and
  // digits stop accumulating once e reaches a billion, far beyond any double, which keeps the sum
  // small.
  if (i < lit.size()) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    long long e = 0;
    for (; i < lit.size(); ++i) {
      if (e < 1'000'000'000LL) e = e * 10 + (lit[i] - '0');
    }
    mag += neg ? -e : e;
  }
  return mag;
}

}  // namespace

// One parsed number literal; kind tells which of u, i or f holds it, and the other two stay zero.
struct Reader::Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Describes the number for invalid type messages, using the field that kind selects.
  Unexpected unexpected() const {
    switch (kind) {
      case Kind::Unsigned: return Unexpected::unsigned_int(u);
      case Kind::Signed: return Unexpected::signed_int(i);
      case Kind::Float: break;
    }
    return Unexpected::floating(f);
  }
};

// depth_ counts down as containers open and enter fails when it reaches zero, so a limit of N
// admits N - 1 nested containers.
Reader::Reader(std::string_view input, int depth_limit) noexcept : in_(input), depth_(depth_limit) {}

Error Reader::error() const {
  Error e;
  e.message = err_message_;
  if (!positioned_) return e;
  // Offsets are clamped to the input size before the scan.
  const std::size_t off = err_offset_ < in_.size() ? err_offset_ : in_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < off; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = off - line_start;
  return e;
}

// ---------------------------------------------------------------------------------------------
// Errors

bool Reader::fail_at(std::size_t offset, std::string message) {
  // Only the first failure is recorded; the innermost call fails first, so its message and offset
  // survive while the callers unwind returning false.
  if (!failed_) {
    failed_ = true;
    positioned_ = true;
    err_offset_ = offset;
    err_message_ = std::move(message);
  }
  return false;
}

bool Reader::fail(std::string message) {
  // Type and value errors have no offset yet; fix_position supplies one later from wherever the
  // reader then stands.
  if (!failed_) {
    failed_ = true;
    positioned_ = false;
    err_message_ = std::move(message);
  }
  return false;
}

// Lets decoders outside the reader, such as HexBytes::read, fail at the current offset, which
// after read_str is just past the closing quote.
bool Reader::fail_here(std::string message) { return fail_at(pos_, std::move(message)); }

// Points at pos_, which for most callers is just past the byte that was consumed and found wrong.
bool Reader::syntax(Code code) { return fail_at(pos_, code_text(static_cast<int>(code))); }

bool Reader::peek_syntax(Code code) {
  // Points one byte past pos_, as if the byte only looked at had been consumed, clamped to the
  // input size at the end.
  return fail_at(pos_ + 1 < in_.size() ? pos_ + 1 : in_.size(), code_text(static_cast<int>(code)));
}

bool Reader::fix_position() {
  // Gives a positionless error the current offset, once; an error that already has one keeps it.
  // Always returns false, so failure paths can end with return fix_position().
  if (failed_ && !positioned_) {
    positioned_ = true;
    err_offset_ = pos_;
  }
  return false;
}

bool Reader::invalid_type(const Unexpected& found, std::string_view expected) {
  // An earlier error wins, so the message is not even built.
  if (failed_) return false;
  std::string m = "invalid type: ";
  m += found.to_string();
  m += ", expected ";
  m += expected;
  return fail(std::move(m));
}

bool Reader::invalid_value(const Unexpected& found, std::string_view expected) {
  if (failed_) return false;
  std::string m = "invalid value: ";
  m += found.to_string();
  m += ", expected ";
  m += expected;
  return fail(std::move(m));
}

bool Reader::invalid_length(std::size_t length, std::string_view expected) {
  if (failed_) return false;
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

bool Reader::missing_field(std::string_view name) {
  if (failed_) return false;
  return fail("missing field `" + std::string(name) + "`");
}

bool Reader::duplicate_field(std::string_view name) {
  if (failed_) return false;
  return fail("duplicate field `" + std::string(name) + "`");
}

bool Reader::unknown_variant(std::string_view name, std::span<const Variant> variants) {
  // Example: with variants a and b, an unknown c reads "unknown variant `c`, expected `a` or `b`";
  // three or more are listed after "expected one of".
  if (failed_) return false;
  std::string m = "unknown variant `";
  m += name;
  m += "`, ";
  switch (variants.size()) {
    case 0: m += "there are no variants"; break;
    case 1: m += "expected `" + std::string(variants[0].name) + "`"; break;
    case 2:
      m += "expected `" + std::string(variants[0].name) + "` or `" + std::string(variants[1].name) + "`";
      break;
    default:
      m += "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) m += ", ";
        m += '`';
        m += variants[i].name;
        m += '`';
      }
  }
  return fail(std::move(m));
}

// The value where something else was expected: read it (a scalar) or look at it (a container)
// to describe it, and take the position where that left the reader.
bool Reader::peek_invalid_type(std::string_view expected) {
  // A scalar is parsed in full so the error position lands just past it; a bracket is not
  // consumed, so the position stays at the bracket. A syntax error inside the scalar replaces the
  // type error.
  switch (peek_or_null()) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      invalid_type(Unexpected::null(), expected);
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      invalid_type(Unexpected::boolean(true), expected);
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      invalid_type(Unexpected::boolean(false), expected);
      break;
    case '-': {
      // The minus sign is consumed here and start keeps its offset, so the literal handed to
      // finish_float includes the sign.
      const std::size_t start = pos_++;
      Number n;
      if (!parse_integer(false, n, start)) return false;
      invalid_type(n.unexpected(), expected);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_integer(true, n, pos_)) return false;
      invalid_type(n.unexpected(), expected);
      break;
    }
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_str(s)) return false;
      invalid_type(Unexpected::str(s), expected);
      break;
    }
    case '[': invalid_type(Unexpected::seq(), expected); break;
    case '{': invalid_type(Unexpected::map(), expected); break;
    default: return peek_syntax(Code::ExpectedSomeValue);
  }
  return fix_position();
}

// ---------------------------------------------------------------------------------------------
// Tokens

int Reader::skip_blanks() noexcept {
  // Only space, newline, tab and carriage return are blanks. Returns the next byte as 0 to 255
  // without consuming it, or -1 at the end.
  while (pos_ < in_.size()) {
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return -1;
}

bool Reader::end() {
  // Called after the top-level value: anything left but blanks is an error.
  if (skip_blanks() >= 0) return peek_syntax(Code::TrailingCharacters);
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  // Matches the rest of a keyword whose first letter the caller consumed; a wrong byte is reported
  // just past itself, an early end as EOF.
  for (char expected : rest) {
    if (pos_ >= in_.size()) return syntax(Code::EofWhileParsingValue);
    if (in_[pos_++] != expected) return syntax(Code::ExpectedSomeIdent);
  }
  return true;
}

// Numbers. An integer literal stays an integer while it fits 64 bits (unsigned, or signed when
// negative); "-0", fractions, exponents and longer integers are doubles.
bool Reader::parse_integer(bool positive, Number& n, std::size_t start) {
  // start is the offset of the literal including any minus sign, and pos_ is at its first digit.
  if (pos_ >= in_.size()) return syntax(Code::EofWhileParsingValue);
  const int c = static_cast<unsigned char>(in_[pos_++]);
  // A leading zero may not be followed by more digits, so "01" fails while "0", "0.5" and "0e1" go
  // on.
  if (c == '0') {
    if (is_digit(peek_or_null())) return peek_syntax(Code::InvalidNumber);
    return parse_number(positive, 0, n, start);
  }
  if (c < '1' || c > '9') return syntax(Code::InvalidNumber);
  std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const int p = peek_or_null();
    if (!is_digit(p)) return parse_number(positive, sig, n, start);
    const auto d = static_cast<std::uint64_t>(p - '0');
    // Before sig * 10 + d could pass 2^64 - 1 the literal goes to parse_long_integer and becomes a
    // double. kMax / 10 is 1844674407370955161 and kMax % 10 is 5, so 18446744073709551615 still
    // fits and 18446744073709551616 does not.
    if (sig >= kMax / 10 && (sig > kMax / 10 || d > kMax % 10)) return parse_long_integer(n, start);
    ++pos_;
    sig = sig * 10 + d;
  }
}

bool Reader::parse_number(bool positive, std::uint64_t significand, Number& n, std::size_t start) {
  // A fraction or exponent makes a double read from the whole literal, and the significand
  // gathered so far is dropped.
  const int p = peek_or_null();
  if (p == '.') return parse_decimal(n, start);
  if (p == 'e' || p == 'E') return parse_exponent(n, start);
  if (positive) {
    n.kind = Number::Kind::Unsigned;
    n.u = significand;
    return true;
  }
  // Negates in unsigned arithmetic: significands 1 to 2^63 give a negative int64, so
  // -9223372036854775808 stays Signed, while 0 gives zero and anything above 2^63 gives a positive
  // value.
  const auto neg = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  if (neg >= 0) {  // -0, or below the signed range
    n.kind = Number::Kind::Float;
    n.f = -static_cast<double>(significand);
  } else {
    n.kind = Number::Kind::Signed;
    n.i = neg;
  }
  return true;
}

bool Reader::parse_long_integer(Number& n, std::size_t start) {
  // The significand no longer fits, so the remaining digits are only stepped over and from_chars
  // converts the full literal.
  for (;;) {
    const int p = peek_or_null();
    if (is_digit(p)) {
      ++pos_;
    } else if (p == '.') {
      return parse_decimal(n, start);
    } else if (p == 'e' || p == 'E') {
      return parse_exponent(n, start);
    } else {
      return finish_float(n, start);
    }
  }
}

bool Reader::parse_decimal(Number& n, std::size_t start) {
  ++pos_;  // '.'
  // At least one digit must follow the point: "1." and "1.e5" fail, reported as EOF when the input
  // ends right after the point.
  bool digits = false;
  while (is_digit(peek_or_null())) {
    ++pos_;
    digits = true;
  }
  if (!digits) return peek_syntax(peek() >= 0 ? Code::InvalidNumber : Code::EofWhileParsingValue);
  const int p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(n, start);
  return finish_float(n, start);
}

bool Reader::parse_exponent(Number& n, std::size_t start) {
  ++pos_;  // 'e'
  // An optional sign, then at least one digit: "1e" and "1e+" fail as EOF, "1ex" as an invalid
  // number.
  const int sign = peek_or_null();
  if (sign == '+' || sign == '-') ++pos_;
  if (pos_ >= in_.size()) return syntax(Code::EofWhileParsingValue);
  if (!is_digit(static_cast<unsigned char>(in_[pos_++]))) return syntax(Code::InvalidNumber);
  while (is_digit(peek_or_null())) ++pos_;
  return finish_float(n, start);
}

bool Reader::finish_float(Number& n, std::size_t start) {
  // The literal runs from start, including any minus sign, to pos_.
  const std::string_view lit = in_.substr(start, pos_ - start);
  double v = 0;
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  const bool negative = lit.front() == '-';
  // A value beyond the double range is reported as out of range, and leading_exponent tells
  // overflow from underflow: "1e400" has leading exponent 400 and is an error, while "1e-400"
  // becomes 0.0 and "-1e-400" becomes -0.0.
  if (res.ec == std::errc::result_out_of_range || std::isinf(v)) {
    if (leading_exponent(lit) > 0) return syntax(Code::NumberOutOfRange);
    v = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
    return syntax(Code::InvalidNumber);  // not reached: the literal was checked above
  }
  n.kind = Number::Kind::Float;
  n.f = v;
  return true;
}

bool Reader::read_number(Number& n, std::string_view expected) {
  // Dispatches on the first byte after blanks; anything that cannot start a number becomes an
  // invalid type error describing what was found there.
  const int c = skip_blanks();
  if (c < 0) return peek_syntax(Code::EofWhileParsingValue);
  if (c == '-') {
    const std::size_t start = pos_++;
    return parse_integer(false, n, start);
  }
  if (is_digit(c)) return parse_integer(true, n, pos_);
  return peek_invalid_type(expected);
}

// Skipping a number checks only its syntax, so an out-of-range exponent passes.
bool Reader::ignore_integer() {
  // Follows the grammar parse_integer checks, leading-zero rule included, without converting; the
  // caller has consumed any minus sign, and the end of input reads as 0, an invalid number.
  const int c = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : 0;
  if (c == '0') {
    if (is_digit(peek_or_null())) return peek_syntax(Code::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) ++pos_;
  } else {
    return syntax(Code::InvalidNumber);
  }
  const int p = peek_or_null();
  if (p == '.') return ignore_decimal();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return true;
}

bool Reader::ignore_decimal() {
  ++pos_;
  bool digits = false;
  while (is_digit(peek_or_null())) {
    ++pos_;
    digits = true;
  }
  if (!digits) return peek_syntax(Code::InvalidNumber);
  const int p = peek_or_null();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return true;
}

bool Reader::ignore_exponent() {
  ++pos_;
  const int sign = peek_or_null();
  if (sign == '+' || sign == '-') ++pos_;
  // The end of input reads as 0, so "1e" fails here as an invalid number rather than as EOF.
  const int c = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : 0;
  if (!is_digit(c)) return syntax(Code::InvalidNumber);
  while (is_digit(peek_or_null())) ++pos_;
  return true;
}

// Moves past the bytes a string holds as they are; returns the quote, backslash or control
// byte that stops them, or -1 at the end of the input.
int Reader::skip_plain_text(bool& non_ascii) noexcept {
  // Eight bytes at a time while none is a quote, a backslash, a control character or outside
  // ASCII; the byte loop below finds which one stopped it.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Zero-byte test: (v - ones) & ~v & highs sets the high bit of a zero byte and is zero only when
  // no byte is zero. XOR with a repeated quote or backslash turns those bytes into zeros.
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (in_.size() - pos_ >= 8) {
    std::uint64_t w;
    // memcpy loads eight bytes from any alignment.
    std::memcpy(&w, in_.data() + pos_, sizeof w);
    // The third term flags bytes below 0x20 by the same borrow trick, and w & kHighs flags bytes
    // of 0x80 and above. Only whether stop is zero is used, so byte order does not matter and any
    // spurious flag merely hands the word to the byte loop.
    const std::uint64_t stop = has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\')) |
                               ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
    if (stop != 0) break;
    pos_ += 8;
  }
  while (pos_ < in_.size()) {
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"' || c == '\\' || c < 0x20) return c;
    // Every byte of 0x80 or above stops the word loop, so this loop always sees it and sets
    // non_ascii.
    if (c >= 0x80) non_ascii = true;
    ++pos_;
  }
  return -1;
}

// Strings. `pos_` is just after the opening quote. The result views the input when the string
// has no escapes and the decoded copy in `scratch_` otherwise.
bool Reader::parse_str(std::string_view& out) {
  // Until the first backslash nothing is copied; after it, each plain run and each decoded escape
  // is appended to scratch_.
  std::size_t start = pos_;
  bool copied = false;
  bool non_ascii = false;
  for (;;) {
    const int c = skip_plain_text(non_ascii);
    if (c < 0) return syntax(Code::EofWhileParsingString);
    if (c == '"') {
      std::string_view s;
      if (copied) {
        scratch_.append(in_.data() + start, pos_ - start);
        // A view into scratch_ lasts only until the next escaped string clears it, so callers that
        // keep the text copy it, as read_string and read_value do.
        s = scratch_;
      } else {
        s = in_.substr(start, pos_ - start);
      }
      ++pos_;
      // Plain ASCII needs no check.
      if ((copied || non_ascii) && !is_valid_utf8(s)) return syntax(Code::InvalidUnicodeCodePoint);
      out = s;
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(in_.data() + start, pos_ - start);
      ++pos_;
      if (!parse_escape()) return false;
      start = pos_;
      continue;
    }
    // Only a raw byte below 0x20 gets here; it is consumed so the error points just past it.
    ++pos_;
    return syntax(Code::ControlCharacterWhileParsingString);
  }
}

bool Reader::parse_escape() {
  // An unknown escape, such as \x, is an error.
  if (pos_ >= in_.size()) return syntax(Code::EofWhileParsingString);
  switch (in_[pos_++]) {
    case '"': scratch_ += '"'; break;
    case '\\': scratch_ += '\\'; break;
    case '/': scratch_ += '/'; break;
    case 'b': scratch_ += '\b'; break;
    case 'f': scratch_ += '\f'; break;
    case 'n': scratch_ += '\n'; break;
    case 'r': scratch_ += '\r'; break;
    case 't': scratch_ += '\t'; break;
    case 'u': return parse_unicode_escape();
    default: return syntax(Code::InvalidEscape);
  }
  return true;
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
  // With fewer than four bytes left the reader jumps to the end and reports EOF inside the string.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return syntax(Code::EofWhileParsingString);
  }
  int v = 0;
  bool ok = true;
  // All four digits are read before they are judged, so an error points past the whole escape; d &
  // 0xF keeps a bad digit's -1 out of the shift. Example: "00e9" gives 0x00E9.
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit_value(static_cast<unsigned char>(in_[pos_ + k]));
    if (d < 0) ok = false;
    v = (v << 4) | (d & 0xF);
  }
  pos_ += 4;
  if (!ok) return syntax(Code::InvalidEscape);
  out = static_cast<std::uint16_t>(v);
  return true;
}

// A text must be valid Unicode: a surrogate escape needs its partner right after it.
bool Reader::parse_unicode_escape() {
  std::uint16_t n1 = 0;
  if (!decode_hex_escape(n1)) return false;
  // A low surrogate with no high one before it is refused with the same code as an unpaired high
  // one.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return syntax(Code::LoneLeadingSurrogateInHexEscape);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(scratch_, n1);
    return true;
  }
  if (pos_ >= in_.size()) return syntax(Code::EofWhileParsingString);
  if (in_[pos_++] != '\\') return syntax(Code::UnexpectedEndOfHexEscape);
  if (pos_ >= in_.size()) return syntax(Code::EofWhileParsingString);
  if (in_[pos_++] != 'u') return syntax(Code::UnexpectedEndOfHexEscape);
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax(Code::LoneLeadingSurrogateInHexEscape);
  push_utf8(scratch_, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// A skipped string is not kept, so neither its UTF-8 nor its surrogate pairs are checked.
bool Reader::ignore_str() {
  bool non_ascii = false;  // not looked at
  for (;;) {
    const int c = skip_plain_text(non_ascii);
    if (c < 0) return syntax(Code::EofWhileParsingString);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // Any stop byte other than a quote or backslash is a raw control character.
    if (c != '\\') return syntax(Code::ControlCharacterWhileParsingString);
    ++pos_;
    if (!ignore_escape()) return false;
  }
}

bool Reader::ignore_escape() {
  if (pos_ >= in_.size()) return syntax(Code::EofWhileParsingString);
  switch (in_[pos_++]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': {
      std::uint16_t ignored = 0;
      // Still demands four hex digits, though their value is dropped.
      return decode_hex_escape(ignored);
    }
    default: return syntax(Code::InvalidEscape);
  }
}

// ---------------------------------------------------------------------------------------------
// Scalars

bool Reader::read_str(std::string_view& out, std::string_view expected) {
  // expected names the wanted type in the invalid type message when something other than a string
  // is found.
  const int c = skip_blanks();
  if (c < 0) return peek_syntax(Code::EofWhileParsingValue);
  if (c != '"') return peek_invalid_type(expected);
  ++pos_;
  return parse_str(out);
}

bool Reader::read_string(std::string& out) {
  std::string_view s;
  if (!read_str(s)) return false;
  // The text is copied out, since a view into scratch_ is overwritten by the next escaped string.
  out.assign(s.data(), s.size());
  return true;
}

bool Reader::read_bool(bool& out) {
  const int c = skip_blanks();
  if (c < 0) return peek_syntax(Code::EofWhileParsingValue);
  if (c == 't') {
    ++pos_;
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++pos_;
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  // Anything else, null included, is a type error naming what was found.
  return peek_invalid_type("a boolean");
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  // max bounds the accepted value; a negative integer is an invalid value, and any fraction or
  // exponent is a type error, even 1.0. Example: with max 255, 300 gives "invalid value: integer
  // `300`, expected ..." positioned just past the number.
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= max) {
        out = n.u;
        return true;
      }
      invalid_value(Unexpected::unsigned_int(n.u), expected);
      break;
    case Number::Kind::Signed: invalid_value(Unexpected::signed_int(n.i), expected); break;
    case Number::Kind::Float: invalid_type(Unexpected::floating(n.f), expected); break;
  }
  return fix_position();
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // The max >= 0 test keeps a negative max from wrapping in the cast to unsigned.
      if (max >= 0 && n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      invalid_value(Unexpected::unsigned_int(n.u), expected);
      break;
    case Number::Kind::Signed:
      // A Signed number is always negative, so only min and max decide.
      if (n.i >= min && n.i <= max) {
        out = n.i;
        return true;
      }
      invalid_value(Unexpected::signed_int(n.i), expected);
      break;
    case Number::Kind::Float: invalid_type(Unexpected::floating(n.f), expected); break;
  }
  return fix_position();
}

bool Reader::read_f64(double& out, std::string_view expected) {
  Number n;
  // Integers are converted, which rounds values above 2^53 to the nearest double.
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Signed: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

bool Reader::read_unit() {
  const int c = skip_blanks();
  if (c < 0) return peek_syntax(Code::EofWhileParsingValue);
  // Unit is written only as null.
  if (c != 'n') return peek_invalid_type("unit");
  ++pos_;
  return parse_ident("ull");
}

bool Reader::read_null(bool& was_null) {
  was_null = false;
  // Optional value: when the next byte is not n, nothing but blanks is consumed and was_null stays
  // false, leaving the value for the next read.
  if (skip_blanks() != 'n') return true;
  ++pos_;
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Containers

bool Reader::enter() {
  // Spends one level of depth on each opening bracket and consumes it; the limit error points just
  // past the bracket, which stays unread.
  if (--depth_ == 0) return peek_syntax(Code::RecursionLimitExceeded);
  ++pos_;
  return true;
}

bool Reader::end_seq() {
  // Runs after the visitor stopped reading elements; a comma then means either a trailing comma
  // before ] or elements the visitor left unread, reported as trailing characters.
  switch (skip_blanks()) {
    case ']': ++pos_; return true;
    case ',':
      ++pos_;
      return peek_syntax(skip_blanks() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
    case -1: return peek_syntax(Code::EofWhileParsingList);
    default: return peek_syntax(Code::TrailingCharacters);
  }
}

bool Reader::end_map() {
  switch (skip_blanks()) {
    case '}': ++pos_; return true;
    // Here a comma is always reported as a trailing comma, whatever follows it.
    case ',': return peek_syntax(Code::TrailingComma);
    case -1: return peek_syntax(Code::EofWhileParsingObject);
    default: return peek_syntax(Code::TrailingCharacters);
  }
}

bool Reader::parse_object_colon() {
  const int c = skip_blanks();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return peek_syntax(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
}

// Steps to the next element of the container that `close` ends, past the comma that must
// separate it from the one before. False on a syntax error; otherwise `c` is the first byte of
// the element, or `close` where the container ends (left unread).
bool Reader::next_element(char close, bool& first, Code missing_comma, Code eof, int& c) {
  // Example: in "[1,]" the comma after 1 is consumed and ] follows, a trailing comma; in "[1 2]"
  // the 2 without a comma is a missing-comma error.
  c = skip_blanks();
  if (c == close) return true;
  if (c == ',' && !first) {
    ++pos_;
    c = skip_blanks();
  } else if (c >= 0) {
    if (!first) return peek_syntax(missing_comma);
    first = false;
  } else {
    return peek_syntax(eof);
  }
  if (c == close) return peek_syntax(Code::TrailingComma);
  if (c < 0) return peek_syntax(Code::EofWhileParsingValue);
  return true;
}

bool SeqAccess::next(bool& more) {
  // more is false at the closing bracket, which stays for end_seq, and on error.
  more = false;
  int c = 0;
  if (!r_.next_element(']', first_, Reader::Code::ExpectedListCommaOrEnd, Reader::Code::EofWhileParsingList, c)) {
    return false;
  }
  more = c != ']';
  return true;
}

bool MapAccess::next_key(std::string_view& key, bool& more) {
  more = false;
  int c = 0;
  if (!r_.next_element('}', first_, Reader::Code::ExpectedObjectCommaOrEnd, Reader::Code::EofWhileParsingObject, c)) {
    return false;
  }
  // The closing brace is left for end_map; a key must be a string, and its view may point into
  // scratch_.
  if (c == '}') return true;
  if (c != '"') return r_.peek_syntax(Reader::Code::KeyMustBeAString);
  ++r_.pos_;
  if (!r_.parse_str(key)) return false;
  more = true;
  return true;
}

bool MapAccess::begin_value() { return r_.parse_object_colon(); }

// Skips the value of a key the visitor does not want.
bool MapAccess::skip_value() { return r_.parse_object_colon() && r_.skip_value(); }

// The closing bracket is looked for even after the visitor failed: an error without a position
// then points past the blanks and the bracket that follow, where the record ended.
template <class Access>
bool Reader::read_inside(FunctionRef<bool(Access&)> visit) {
  // leave runs whether or not the visitor succeeded, and the closing bracket is checked in both
  // cases.
  if (!enter()) return false;
  Access access(*this);
  const bool ok = visit(access);
  leave();
  bool closed = false;
  if constexpr (std::is_same_v<Access, SeqAccess>) {
    closed = end_seq();
  } else {
    closed = end_map();
  }
  if (ok && closed) return true;
  return fix_position();
}

bool Reader::read_seq(std::string_view expected, FunctionRef<bool(SeqAccess&)> visit) {
  const int c = skip_blanks();
  if (c < 0) return peek_syntax(Code::EofWhileParsingValue);
  if (c != '[') return peek_invalid_type(expected);
  return read_inside(visit);
}

bool Reader::read_map(std::string_view expected, FunctionRef<bool(MapAccess&)> visit) {
  const int c = skip_blanks();
  if (c < 0) return peek_syntax(Code::EofWhileParsingValue);
  if (c != '{') return peek_invalid_type(expected);
  return read_inside(visit);
}

bool Reader::read_struct(std::string_view expected, FunctionRef<bool(MapAccess&)> visit_map,
                         FunctionRef<bool(SeqAccess&)> visit_seq) {
  const int c = skip_blanks();
  if (c < 0) return peek_syntax(Code::EofWhileParsingValue);
  // A struct may be written either as a list or as an object; the first byte chooses which visitor
  // runs.
  if (c == '[') return read_inside(visit_seq);
  if (c == '{') return read_inside(visit_map);
  return peek_invalid_type(expected);
}

bool Reader::read_variant_name(std::span<const Variant> variants, std::size_t& index) {
  std::string_view name;
  if (!read_str(name, "variant identifier")) return false;
  // Exact, case-sensitive match by linear search; the first matching name gives the index.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name == name) {
      index = i;
      return true;
    }
  }
  unknown_variant(name, variants);
  // The unknown-variant error is positioned just past the name string.
  return fix_position();
}

bool Reader::read_enum(std::span<const Variant> variants, std::size_t& index,
                       FunctionRef<bool(Reader&, std::size_t)> content) {
  const int c = skip_blanks();
  // A bare "Name" selects a variant without content; a variant that carries content must use the
  // object form.
  if (c == '"') {
    if (!read_variant_name(variants, index)) return false;
    if (variants[index].has_content) {
      return fail("invalid type: unit variant, expected newtype variant");
    }
    return true;
  }
  if (c == '{') {
    // Object form {"Name": content}: one level of depth, the name as key, a colon, then the
    // content read by the callback, or null for a variant without content.
    if (!enter()) return false;
    bool ok = read_variant_name(variants, index) && parse_object_colon();
    if (ok) ok = variants[index].has_content ? content(*this, index) : read_unit();
    leave();
    if (!ok) return false;
    // Exactly one member is allowed; anything but } after the content, such as a second member, is
    // an error pointing at that byte.
    const int e = skip_blanks();
    if (e == '}') {
      ++pos_;
      return true;
    }
    return syntax(e < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
  }
  return peek_syntax(c < 0 ? Code::EofWhileParsingValue : Code::ExpectedSomeValue);
}

bool Reader::read_enum(std::span<const Variant> variants, std::size_t& index) {
  // The content callback accepts only null, so the object form reads as {"Name": null}.
  return read_enum(variants, index, [](Reader& r, std::size_t) { return r.read_unit(); });
}

// ---------------------------------------------------------------------------------------------
// Values of any shape

// Iterative, so that a deep value cannot exhaust the stack; `frames_` holds the open brackets.
bool Reader::skip_value() {
  // base marks frames_ at entry, so a skip nested inside another walk works only on the frames
  // above it and returns once they are closed.
  const std::size_t base = frames_.size();
  bool in_frame = false;  // whether the loop below runs inside an open container of this call
  // Example: for [1,{"a":2}] the loop opens [, reads 1, takes the comma, opens {, reads key a and
  // its colon, reads 2, then closes } and ] and returns.
  for (;;) {
    const int c = skip_blanks();
    bool opened = false;
    switch (c) {
      case -1: return peek_syntax(Code::EofWhileParsingValue);
      case 'n': ++pos_; if (!parse_ident("ull")) return false; break;
      case 't': ++pos_; if (!parse_ident("rue")) return false; break;
      case 'f': ++pos_; if (!parse_ident("alse")) return false; break;
      case '-': ++pos_; if (!ignore_integer()) return false; break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!ignore_integer()) return false;
        break;
      case '"': ++pos_; if (!ignore_str()) return false; break;
      case '[':
      case '{':
        // Same depth rule as enter: the bracket that would take depth_ to zero is refused.
        if (depth_ - 1 == 0) return peek_syntax(Code::RecursionLimitExceeded);
        --depth_;
        frames_ += static_cast<char>(c);
        ++pos_;
        opened = true;
        break;
      default: return peek_syntax(Code::ExpectedSomeValue);
    }
    // A scalar outside any container of this call is the whole value.
    in_frame = frames_.size() > base;
    if (!in_frame) return true;

    // After a value or an opening bracket: a comma, or closing brackets.
    bool accept_comma = !opened;
    for (;;) {
      // After an opening bracket a comma is refused but the matching close is taken, so [] and {}
      // end at once; after a value a comma or a close must follow. Each close pops its frame and
      // gives back its depth.
      const char frame = frames_.back();
      const int d = skip_blanks();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        frames_.pop_back();
        ++depth_;
        if (frames_.size() == base) return true;
        accept_comma = true;
        continue;
      }
      if (d < 0) return peek_syntax(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
      if (accept_comma) {
        return peek_syntax(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
      }
      // Any other byte just after an opening bracket starts the first element, read by the next
      // turn of the outer loop.
      break;
    }
    // Inside an object each element starts with a string key and a colon before the value the
    // outer loop reads next.
    if (frames_.back() == '{') {
      const int k = skip_blanks();
      if (k < 0) return peek_syntax(Code::EofWhileParsingObject);
      if (k != '"') return peek_syntax(Code::KeyMustBeAString);
      ++pos_;
      if (!ignore_str()) return false;
      const int colon = skip_blanks();
      if (colon < 0) return peek_syntax(Code::EofWhileParsingObject);
      if (colon != ':') return peek_syntax(Code::ExpectedColon);
      ++pos_;
    }
  }
}

bool Reader::read_value(Value& out) {
  // Gives any positionless error the offset where reading stopped.
  if (read_value_at(&out)) return true;
  return fix_position();
}

bool Reader::read_value_at(Value* out) {
  const int c = skip_blanks();
  switch (c) {
    case -1: return peek_syntax(Code::EofWhileParsingValue);
    // With out null the value is checked but nothing is built; capture_value relies on this.
    case 'n': ++pos_; if (!parse_ident("ull")) return false; if (out) *out = Value(); return true;
    case 't': ++pos_; if (!parse_ident("rue")) return false; if (out) *out = Value(true); return true;
    case 'f': ++pos_; if (!parse_ident("alse")) return false; if (out) *out = Value(false); return true;
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_str(s)) return false;
      if (out) *out = Value(std::string(s));
      return true;
    }
    case '[': {
      Value::Array items;
      const bool ok = read_seq("a sequence", [&](SeqAccess& seq) {
        for (;;) {
          bool more = false;
          if (!seq.next(more)) return false;
          if (!more) return true;
          // Each element is built in place at the back of items, or only checked when out is null.
          if (!read_value_at(out ? &items.emplace_back() : nullptr)) return false;
        }
      });
      if (!ok) return false;
      if (out) *out = Value(std::move(items));
      return true;
    }
    case '{': {
      Value::Object members;
      const bool ok = read_map("a map", [&](MapAccess& map) {
        for (;;) {
          std::string_view k;
          bool more = false;
          if (!map.next_key(k, more)) return false;
          if (!more) return true;
          if (!out) {
            if (!map.begin_value() || !read_value_at(nullptr)) return false;
            continue;
          }
          // The key is copied before its value is read, because k may view scratch_, which a value
          // string with escapes would overwrite.
          std::string key(k);
          Value item;
          if (!map.begin_value() || !read_value_at(&item)) return false;
          // A repeated key replaces the earlier value.
          members.insert_or_assign(std::move(key), std::move(item));
        }
      });
      if (!ok) return false;
      if (out) *out = Value(std::move(members));
      return true;
    }
    default: break;
  }
  Number n;
  // Numbers fall through the switch: an integer that fits becomes Unsigned or Signed, anything
  // else a double, as parse_integer decides.
  if (c == '-') {
    const std::size_t start = pos_++;
    if (!parse_integer(false, n, start)) return false;
  } else if (is_digit(c)) {
    if (!parse_integer(true, n, pos_)) return false;
  } else {
    return peek_syntax(Code::ExpectedSomeValue);
  }
  if (!out) return true;
  switch (n.kind) {
    case Number::Kind::Unsigned: *out = Value(n.u); break;
    case Number::Kind::Signed: *out = Value(n.i); break;
    case Number::Kind::Float: *out = Value(n.f); break;
  }
  return true;
}

bool Reader::capture_value(std::string_view& raw) {
  // raw starts at the first non-blank byte and ends just past the value, with no surrounding
  // blanks; unlike skip_value, numbers are converted, so a literal such as 1e400 fails here.
  skip_blanks();
  const std::size_t start = pos_;
  // Checked as read_value would read it, without building the value.
  if (!read_value_at(nullptr)) return fix_position();
  // raw views the input, so it is valid only as long as the input is.
  raw = in_.substr(start, pos_ - start);
  return true;
}

}  // namespace kavro::core::json
