#include "kavro/core/digest.hpp"

#include <openssl/sha.h>

#include "kavro/common/hex.hpp"

namespace kavro::core {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }

std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

}  // namespace kavro::core
