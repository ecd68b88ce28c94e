// Keys derived from a named key's seed: the AES-256-GCM key of its sealed messages and the
// symmetric keys a host asks for. All are HKDF-SHA256 (extract, then expand) with one fixed salt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kavro/common/secret_bytes.hpp"

namespace kavro::ffi {

inline constexpr std::string_view kNamedKeyEncryptionSalt = "TOPAZ-bolts-fig-harvest-d8";

// HKDF-SHA256 with the named-key salt over key material of any length, expanded with `info`
// to `length` bytes.
std::optional<SecretBytes> derive_named_key_encryption_key(std::span<const std::uint8_t> ikm,
                                                           std::span<const std::uint8_t> info, std::size_t length);

// The 32-byte AES key of a seed; encryption and decryption pass the key_id as `info`.
std::optional<SecretBytes> derive_aes_key_from_seed(const SecretBytes& seed, std::span<const std::uint8_t> info);

}  // namespace kavro::ffi
