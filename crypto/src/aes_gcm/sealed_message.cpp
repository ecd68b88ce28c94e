/*
 * Frames AES-256-GCM messages as nonce, ciphertext, tag: sealing draws a fresh 12-byte nonce for
 * each call and prepends it, and opening splits it back off for aes256_gcm_open.
 */
#include "kavro/crypto/sealed_message.hpp"

#include <array>

#include "kavro/crypto/random.hpp"

namespace kavro::crypto {

Result<std::vector<std::uint8_t>, std::string> seal_message(const SecretBytes& key,
                                                            std::span<const std::uint8_t> plaintext,
                                                            std::span<const std::uint8_t> aad) {
  std::array<std::uint8_t, kAesGcmNonceBytes> nonce{};
  // The seal fails outright when the random source fails, since a repeated nonce under one key
  // breaks GCM.
  if (!random_bytes(nonce)) return make_err(std::string("operating system random source failed"));
  auto body = aes256_gcm_seal(key, nonce, plaintext, aad);
  if (!body) return make_err(std::move(body).error());
  std::vector<std::uint8_t> sealed(nonce.begin(), nonce.end());
  sealed.insert(sealed.end(), body->begin(), body->end());
  return sealed;
}

Result<SecretBytes, std::string> open_message(const SecretBytes& key, std::span<const std::uint8_t> sealed,
                                              std::span<const std::uint8_t> aad) {
  // Exactly 28 bytes still opens, to an empty plaintext.
  if (sealed.size() < kSealedOverhead) return make_err(std::string("sealed message shorter than nonce and tag"));
  return aes256_gcm_open(key, sealed.first(kAesGcmNonceBytes), sealed.subspan(kAesGcmNonceBytes), aad);
}

}  // namespace kavro::crypto
