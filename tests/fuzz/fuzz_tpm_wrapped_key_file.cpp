// The TPM-wrapped identity key file: every part the parser hands out lies inside the file, and
// a file that parses is exactly what the writer makes of its parts.
#include "fuzz_support.hpp"
#include "kavro/keyring/tpm_wrapped_key_file.hpp"

namespace {

bool inside(std::span<const std::uint8_t> part, const std::uint8_t* data, std::size_t size) {
  if (part.empty()) return true;
  return part.data() >= data && part.data() + part.size() <= data + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = kavro::keyring::parse_wrapped_key_file({data, size});
  if (!parts) return 0;
  kavro::fuzz::require(inside(parts->private_blob, data, size) && inside(parts->public_blob, data, size) &&
                           inside(parts->key_material, data, size) && inside(parts->nonce, data, size) &&
                           inside(parts->sealed, data, size),
                       "parts lie inside the file");
  kavro::fuzz::require(parts->nonce.size() == 12, "nonce is 12 bytes");
  kavro::fuzz::require(parts->sealed.size() >= 16, "sealed part holds at least the tag");
  const auto image = kavro::keyring::encode_wrapped_key_file(parts->private_blob, parts->public_blob,
                                                             parts->key_material, parts->nonce, parts->sealed);
  kavro::fuzz::require(image.size() == size && std::equal(image.expose().begin(), image.expose().end(), data),
                       "parsed file encodes back to the same bytes");
  (void)kavro::keyring::derive_wrapping_key(parts->key_material);
  return 0;
}
