/*
 * HKDF-SHA256 under the fixed named-key salt; derive_aes_key_from_seed is the 32-byte case used
 * for sealing, with the caller's info passed through unchanged.
 */
#include "named_key_crypto.hpp"

#include "kavro/common/hex.hpp"
#include "kavro/crypto/hkdf.hpp"

namespace kavro::ffi {

std::optional<SecretBytes> derive_named_key_encryption_key(std::span<const std::uint8_t> ikm,
                                                           std::span<const std::uint8_t> info, std::size_t length) {
  return crypto::hkdf_sha256(as_bytes(kNamedKeyEncryptionSalt), ikm, info, length);
}

std::optional<SecretBytes> derive_aes_key_from_seed(const SecretBytes& seed, std::span<const std::uint8_t> info) {
  return derive_named_key_encryption_key(seed.expose(), info, 32);
}

}  // namespace kavro::ffi
