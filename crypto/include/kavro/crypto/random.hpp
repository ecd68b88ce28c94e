// The operating system's random source, through OpenSSL's DRBG.
#pragma once

#include <cstdint>
#include <span>

#include "kavro/common/secret_bytes.hpp"

namespace kavro::crypto {

// Fills `out`; returns false only when the random source failed.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;
// A fresh secret of `n` random bytes, or an empty one when the random source failed.
SecretBytes random_secret(std::size_t n);

}  // namespace kavro::crypto
