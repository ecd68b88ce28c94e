// The JSON writer of every record: compact (no blanks at all) or pretty (two spaces per level).
//
// Texts are escaped as the system always writes them: '"' and '\' get a backslash; backspace,
// tab, line feed, form feed and carriage return use their two-character escapes; other bytes
// below 0x20 become \u00xx in lowercase hex; "/", 0x7f and non-ASCII UTF-8 are written as they are.
// Integers are plain decimal. Doubles use the shortest digits that read back to the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::core::json {

enum class Layout {
  Compact,  // {"a":1,"b":[true,null]}
  Pretty,   // members on their own lines, indented two spaces per level, "key": value; {} and [] when empty
};

// How a finite double is laid out. The digits are always the shortest that read back to the
// same double. From 1e-5 up to (not including) 1e16 in magnitude it is a plain decimal with at
// least one digit after the point (100.0, 0.00025); outside that range, the first digit, the
// others after a point if there are any, "e" and the exponent (1e16, 2.5e-7).
struct FloatFormat {
  bool plus_in_exponent = false;  // 1e+16 instead of 1e16
};

// Appends the layout above; zero is 0.0 or -0.0. `v` must be finite.
void append_double(std::string& out, double v, FloatFormat format = {});

// The plain decimal form with the same shortest digits and never an exponent, with ".0" added
// when no point appears: how error messages show a number (1e16 -> 10000000000000000.0,
// 2.5e-7 -> 0.00000025). `v` must be finite.
void append_double_plain(std::string& out, double v);

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact, FloatFormat floats = {});

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // NaN and the infinities have no JSON form and are written as null.
  void f64(double v);
  void string(std::string_view v);
  // A value already in JSON form (for example a number in a layout of the caller's own).
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  std::string& out() noexcept { return out_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  FloatFormat floats_;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace kavro::core::json
