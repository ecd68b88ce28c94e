// Standard base64 (RFC 4648 alphabet, "=" padding), written and read strictly.
//
// The decoder accepts only the canonical form: no whitespace, no characters outside the
// alphabet, exactly the pad characters the length calls for, and zero bits after the last
// whole byte. Its error texts are part of what the build-manifest verifier prints.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"

namespace kavro {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Errors, by the first rule that fails:
//   a length of 4n + 1: "Encoded text cannot have a 6-bit remainder." (or, when the last
//     character is neither "=" nor in the alphabet, the invalid-byte text for it);
//   "Invalid byte {value}, offset {offset}." for a character outside the alphabet, a "=" in a
//     group other than the last or after fewer than two symbols of its group, and a symbol
//     after a "=" (reported at the first "=");
//   "Invalid padding" when the last group's symbols and pad characters do not make four;
//   "Invalid last symbol {value}, offset {offset}." when bits beyond the last byte are set.
Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace kavro
