// Decoders for the text forms of the steward-key records (TXT record and HTTPS record). Their
// error texts travel into the records' error messages, so they are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"

namespace kavro::core {

// Two digits a byte, either letter case. An odd length fails with "Odd number of digits" before
// any digit is looked at; a bad character with "Invalid character 'g' at position 3" (the first
// bad character of its pair, the position counted in bytes from the start of `text`).
Result<std::vector<std::uint8_t>, std::string> decode_hex_digits(std::string_view text);

// Decimal integers: an optional "+" (and "-" for the signed form), then ASCII digits only.
// Texts: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type"; scanning
// goes left to right and the first problem met wins.
Result<std::uint64_t, std::string> parse_decimal_u64(std::string_view text);
Result<std::int64_t, std::string> parse_decimal_i64(std::string_view text);

}  // namespace kavro::core
