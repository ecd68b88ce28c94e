// JSON string literals as this system writes them: only '"', '\\' and control characters are
// escaped (\b \f \n \r \t, others as \u00XX in lowercase hex); everything else is copied.
#pragma once

#include <string>
#include <string_view>

namespace kavro {

void append_json_string(std::string& out, std::string_view s);
std::string json_quote(std::string_view s);
// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace kavro
