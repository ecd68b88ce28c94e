// A JSON value of any shape, for members that hold free-form JSON (such as a manifest's
// `extras`). Objects are kept ordered by key in byte order, and a key repeated in the input
// keeps its last value; numbers keep the kind the literal had.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kavro::core::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;
  // Order of the alternatives = Kind.
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() = default;
  // Out of line: inlined moves of the variant trip GCC 12's maybe-uninitialized false positive.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  Value(std::nullptr_t) {}                          // NOLINT: implicit by design
  Value(bool v) : v_(v) {}                          // NOLINT
  Value(std::uint64_t v) : v_(v) {}                 // NOLINT
  // Non-negative values are held as unsigned, as the reader does with their literals.
  Value(std::int64_t v) {                           // NOLINT
    if (v < 0) v_ = v; else v_ = static_cast<std::uint64_t>(v);
  }
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                        // NOLINT
  Value(std::string v) : v_(std::move(v)) {}        // NOLINT
  Value(const char* v) : v_(std::string(v)) {}      // NOLINT
  Value(Array v) : v_(std::move(v)) {}              // NOLINT
  Value(Object v) : v_(std::move(v)) {}             // NOLINT

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // Accessors for the kind the value has (checked with kind() first).
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

}  // namespace kavro::core::json
