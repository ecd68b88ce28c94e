// HKDF-SHA256 (RFC 5869), extract then expand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kavro/common/secret_bytes.hpp"

namespace kavro::crypto {

// Derives `length` bytes. An empty salt stands for the RFC's default salt of 32 zero bytes.
// nullopt when `length` is 0 or above 255 * 32, or when the KDF itself failed.
std::optional<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                       std::span<const std::uint8_t> info, std::size_t length);

}  // namespace kavro::crypto
