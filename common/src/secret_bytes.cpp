/*
 * Keeps secret bytes from lingering: old contents are cleansed before being replaced or dropped,
 * and comparison runs in time independent of the contents.
 */
#include "kavro/common/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace kavro {

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const noexcept {
  // Only the length check can return early; two empty buffers count as equal without calling
  // CRYPTO_memcmp.
  return bytes_.size() == other.size() &&
         (bytes_.empty() || CRYPTO_memcmp(bytes_.data(), other.data(), other.size()) == 0);
}

}  // namespace kavro
