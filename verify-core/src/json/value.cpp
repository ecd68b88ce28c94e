/*
 * Defines Value's copy and move operations and destructor out of line, each as the compiler
 * default.
 */
#include "kavro/core/json/value.hpp"

namespace kavro::core::json {

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

}  // namespace kavro::core::json
