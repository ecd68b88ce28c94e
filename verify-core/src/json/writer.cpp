#include "kavro/core/json/writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kavro/common/json_text.hpp"

namespace kavro::core::json {

void append_double_plain(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int kk = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int length = static_cast<int>(digits.size());
  if (kk >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  }
}

void append_double(std::string& out, double v, FloatFormat format) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits, from the scientific form "d.ddde±x".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length; // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    if (kk - 1 >= 0 && format.plus_in_exponent) out += '+';
    out += std::to_string(kk - 1);
  }
}

Writer::Writer(std::string& out, Layout layout, FloatFormat floats)
    : out_(out), pretty_(layout == Layout::Pretty), floats_(floats) {}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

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
