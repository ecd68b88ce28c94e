/*
 * Fills spans from OpenSSL's RAND_bytes, empty ones counting as success; random_secret wipes its
 * new secret when filling fails.
 */
#include "kavro/crypto/random.hpp"

#include <openssl/rand.h>

namespace kavro::crypto {

bool random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

SecretBytes random_secret(std::size_t n) {
  SecretBytes s(n);
  if (!random_bytes(s.expose_mut())) s.wipe();
  return s;
}

}  // namespace kavro::crypto
