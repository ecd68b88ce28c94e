// The sealed layout of every encrypted body this library writes or hands out: a 12-byte random
// nonce, the AES-256-GCM ciphertext (as long as the plaintext), then the 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/crypto/aes_gcm.hpp"

namespace kavro::crypto {

inline constexpr std::size_t kSealedOverhead = kAesGcmNonceBytes + kAesGcmTagBytes;

// Encrypts under a fresh nonce from the operating system's random source.
Result<std::vector<std::uint8_t>, std::string> seal_message(const SecretBytes& key,
                                                            std::span<const std::uint8_t> plaintext,
                                                            std::span<const std::uint8_t> aad = {});

// Opens nonce || ciphertext || tag; "authentication failed" for a wrong key, a wrong AAD or
// altered bytes, a short text for a message shorter than nonce and tag.
Result<SecretBytes, std::string> open_message(const SecretBytes& key, std::span<const std::uint8_t> sealed,
                                              std::span<const std::uint8_t> aad = {});

}  // namespace kavro::crypto
