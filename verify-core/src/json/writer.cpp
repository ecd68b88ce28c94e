/*
 * Appends JSON text to a caller-owned string as begin, key and value calls arrive. One flag per
 * open container, kept on a stack, says whether it has an item yet; it places the commas, and the
 * stack depth sets the pretty indentation. after_key_ spares the value after a key any separator.
 * Doubles become shortest round-trip digits, laid out positionally or with an exponent. Each begin
 * needs its matching end, and each value inside an object needs a key first.
 */
#include "kavro/core/json/writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kavro/common/json_text.hpp"

namespace kavro::core::json {

namespace {

// |v| (not zero) as its shortest round-trip digits, without the point, and the power of ten
// just above it: 10^(kk-1) <= |v| < 10^kk. A negative v puts its sign into `out`.
struct ShortestDigits {
  std::string digits;
  int kk;
};

// Scientific to_chars without a precision gives the shortest round-trip form, so 1200 becomes
// "1.2e+03", giving digits "12" and kk 3+1 = 4.
ShortestDigits shortest_digits(std::string& out, double v) {
  // From the scientific form "d.ddde±x".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  ShortestDigits d;
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  d.kk = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  return d;
}

// The digits without an exponent: "1200.0", "12.5", "0.0125".
void append_positional(std::string& out, const ShortestDigits& d) {
  const int length = static_cast<int>(d.digits.size());
  // Traces: 1200 (digits "12", kk 4) gives "1200.0"; 12.5 ("125", kk 2) gives "12.5"; 0.0125
  // ("125", kk -1) gives "0.", one zero, then "125".
  if (d.kk >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.kk - length), '0');
    out += ".0";
  } else if (d.kk > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.kk));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.kk), '0');
    out += d.digits;
  }
}

}  // namespace

void append_double_plain(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // No exponent is ever used: 1e20 comes out as 21 digits followed by ".0".
  append_positional(out, shortest_digits(out, v));
}

void append_double(std::string& out, double v, FloatFormat format) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDigits d = shortest_digits(out, v);
  // Positional for 1e-5 <= |v| < 1e16; 1e16 (kk 17) becomes "1e16", or "1e+16" with
  // plus_in_exponent, while negative exponents never get a plus.
  if (d.kk > -5 && d.kk <= 16) {
    append_positional(out, d);
    return;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  if (d.kk - 1 >= 0 && format.plus_in_exponent) out += '+';
  out += std::to_string(d.kk - 1);
}

Writer::Writer(std::string& out, Layout layout, FloatFormat floats)
    : out_(out), pretty_(layout == Layout::Pretty), floats_(floats) {}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

// Top-level values get no separator; inside a container, each item after the first is preceded by
// a comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

// Does the same comma and indent work as before_value, then sets after_key_ so that the value
// which follows adds none.
void Writer::key(std::string_view k) {
  assert(!has_items_.empty() && "a key belongs inside an object");
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

// JSON has no NaN or infinity, so those are written as null.
void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_double(out_, v, floats_);
}

void Writer::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

// The flag is popped before indenting, so the closing brace lines up with the parent's level; an
// empty object stays "{}" even when pretty.
void Writer::end_object() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += ']';
}

}  // namespace kavro::core::json
