// Hexadecimal text both ways: what decodes re-encodes to the lowercase of the input, and every
// byte string survives encoding and decoding.
#include <cctype>

#include "fuzz_support.hpp"
#include "kavro/common/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kavro::fuzz::as_text(data, size);
  if (auto decoded = kavro::from_hex(text)) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    kavro::fuzz::require(decoded->size() * 2 == size, "two digits per byte", text);
    kavro::fuzz::require(kavro::to_hex(*decoded) == lower, "decoded hex encodes back", text);
  }
  const std::string encoded = kavro::to_hex({data, size});
  auto back = kavro::from_hex(encoded);
  kavro::fuzz::require(back && *back == std::vector<std::uint8_t>(data, data + size), "bytes survive hex", encoded);
  const std::vector<std::uint8_t> copy(data, data + size);
  kavro::fuzz::require(kavro::constant_time_equal(copy, {data, size}), "equal spans compare equal");
  return 0;
}
