// The Keccak-f[1600] sponge and the functions built on it: SHAKE128 and SHAKE256 (FIPS 202)
// with incremental absorbing and squeezing, and Keccak-256 with the original 0x01 padding
// that Ethereum uses (not SHA3-256).
//
// OpenSSL 3.0 can only squeeze an XOF once, to a length fixed in advance; ML-DSA needs to
// read its SHAKE streams a block at a time, so the sponge lives here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kavro::crypto {

// The permutation on 25 little-endian lanes; exposed for tests.
void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept;

class KeccakSponge {
 public:
  // `rate` in bytes (168 for SHAKE128, 136 for SHAKE256 and Keccak-256); `domain` is the first
  // padding byte: 0x1f for SHAKE, 0x01 for Keccak-256.
  KeccakSponge(std::size_t rate, std::uint8_t domain) noexcept;
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  // The state may hold secret-derived bytes (ML-DSA key generation and signing).
  ~KeccakSponge();

  // Absorbing after the first squeeze is a programming error and is ignored.
  void absorb(std::span<const std::uint8_t> data) noexcept;
  // Pads on the first call; later calls continue the output stream where the last one ended.
  void squeeze(std::span<std::uint8_t> out) noexcept;
  // Back to the empty state, ready to absorb again.
  void reset() noexcept;

  std::size_t rate() const noexcept { return rate_; }

 private:
  void finish() noexcept;

  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
  std::uint8_t domain_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 168;
  Shake128() noexcept : KeccakSponge(kRate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 136;
  Shake256() noexcept : KeccakSponge(kRate, 0x1f) {}
};

// Keccak-256 as Ethereum defines it (addresses, transaction and typed-data hashes).
std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> data) noexcept;

}  // namespace kavro::crypto
