// Inversion modulo the order n of the P-256 group, for the signing nonce.
#pragma once

#include <cstdint>

namespace kavro::crypto::detail {

// out = a⁻¹ mod n, both 32 bytes big-endian, for 0 < a < n; false for any other a.
// VARIABLE-TIME: its running time depends on a. Give it only values that reveal nothing, such
// as a secret multiplied by a fresh random blinding factor.
bool p256_order_inverse_vartime(const std::uint8_t a[32], std::uint8_t out[32]) noexcept;

}  // namespace kavro::crypto::detail
