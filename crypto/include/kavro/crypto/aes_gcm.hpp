// AES-256-GCM with a 12-byte nonce and a 16-byte tag, the one AEAD of this system's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"

namespace kavro::crypto {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// Encrypts `plaintext`; the result is the ciphertext followed by the tag. Fails with a short
// text when the key or nonce has the wrong length or the cipher failed.
Result<std::vector<std::uint8_t>, std::string> aes256_gcm_seal(const SecretBytes& key,
                                                               std::span<const std::uint8_t> nonce,
                                                               std::span<const std::uint8_t> plaintext,
                                                               std::span<const std::uint8_t> aad = {});

// Decrypts ciphertext-then-tag. Fails with "authentication failed" when the tag does not match
// (nothing of the plaintext is returned then), or with a short text for bad lengths.
Result<SecretBytes, std::string> aes256_gcm_open(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> aad = {});

}  // namespace kavro::crypto
