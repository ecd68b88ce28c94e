// The lenient decoders for key files left by older agents: never more output than the input
// allows, and a clean canonical encoding of a seed always comes back as that seed.
#include "fuzz_support.hpp"
#include "kavro/common/base64.hpp"
#include "kavro/common/hex.hpp"
#include "legacy_key_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto lenient = kavro::ffi::decode_base64_lenient(in);
  kavro::fuzz::require(lenient.size() <= size * 3 / 4 + 1, "base64 output bounded by input");
  for (std::size_t digits : {std::size_t{64}, std::size_t{128}, size}) {
    if (auto hex = kavro::ffi::decode_hex_digits(in, digits)) {
      kavro::fuzz::require(hex->size() * 2 == digits, "hex output is half the digits");
    }
  }
  if (size >= 32) {
    const auto seed = in.first(32);
    const std::string b64 = kavro::base64_encode(seed);
    const auto back = kavro::ffi::decode_base64_lenient(kavro::as_bytes(b64));
    kavro::fuzz::require(std::equal(back.expose().begin(), back.expose().end(), seed.begin(), seed.end()),
                         "canonical base64 of a seed decodes leniently to it");
    const std::string hex = kavro::to_hex(seed);
    const auto hex_back = kavro::ffi::decode_hex_digits(kavro::as_bytes(hex), 64);
    kavro::fuzz::require(hex_back && std::equal(hex_back->expose().begin(), hex_back->expose().end(), seed.begin(),
                                                seed.end()),
                         "hex of a seed decodes to it");
  }
  return 0;
}
