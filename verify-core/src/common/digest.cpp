#include "kavro/core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "kavro/common/hex.hpp"
#include "kavro/common/process_state.hpp"
#include "sha256_md.hpp"

namespace kavro::core {

// OpenSSL 3 looks an algorithm up by name on every one-shot call, and an implicit fetch takes
// the provider lock; audit chains, manifests and file trees hash many inputs, so the
// implementation is fetched once for the process.
const EVP_MD* detail::sha256_md() {
  static constinit ProcessValue<EVP_MD*> md;
  return md.get([] { return EVP_MD_fetch(nullptr, "SHA256", nullptr); });
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  const EVP_MD* md = detail::sha256_md();
  unsigned int len = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != out.size()) {
    SHA256(data.data(), data.size(), out.data());
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }

std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

}  // namespace kavro::core
