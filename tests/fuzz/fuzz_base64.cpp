// The strict base64 decoder: it accepts exactly the canonical texts, so whatever it decodes
// encodes back to the same text; and every byte string survives encoding and decoding.
#include "fuzz_support.hpp"
#include "kavro/common/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kavro::fuzz::as_text(data, size);
  if (auto decoded = kavro::base64_decode(text)) {
    kavro::fuzz::require(kavro::base64_encode(*decoded) == text, "decoded text encodes back to itself", text);
  }
  const std::string encoded = kavro::base64_encode({data, size});
  auto back = kavro::base64_decode(encoded);
  kavro::fuzz::require(static_cast<bool>(back), "encoded bytes decode", encoded);
  kavro::fuzz::require(*back == std::vector<std::uint8_t>(data, data + size), "bytes survive base64", encoded);
  return 0;
}
