#include "kavro/core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "kavro/common/hex.hpp"
#include "kavro/common/process_state.hpp"

namespace kavro::core {
namespace {

// OpenSSL 3 looks an algorithm up by name on every one-shot call; audit chains and manifests
// hash many small inputs, so the implementation is fetched once for the process.
const EVP_MD* sha256_md() {
  static constinit ProcessValue<EVP_MD*> md;
  return md.get([] { return EVP_MD_fetch(nullptr, "SHA256", nullptr); });
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  const EVP_MD* md = sha256_md();
  unsigned int len = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != out.size()) {
    SHA256(data.data(), data.size(), out.data());
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }

std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

}  // namespace kavro::core
