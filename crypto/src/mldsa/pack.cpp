/*
 * A little-endian bit stream packs and unpacks 256 coefficients at a chosen width, and each
 * per-encoding function wraps it. Signed coefficients are mapped into [0, 2^bits) by subtracting
 * them from a fixed offset before packing, and the same subtraction after unpacking restores them.
 * The mapped copies of the secret t0 and s are cleansed after use. Hints use their own layout of
 * positions and counts.
 */
#include <openssl/crypto.h>

#include <algorithm>

#include "pack.hpp"

namespace kavro::crypto::mldsa::detail {

// acc_bits never exceeds 7 plus the width, well under 64. Since 256 * bits is a multiple of 8, no
// partial byte is left at the end.
void pack_bits(std::span<std::uint8_t> out, const Poly& values, int bits) noexcept {
  std::uint64_t acc = 0;
  int acc_bits = 0;
  std::size_t o = 0;
  for (std::int32_t v : values.c) {
    acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)) << acc_bits;
    acc_bits += bits;
    while (acc_bits >= 8) {
      out[o++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      acc_bits -= 8;
    }
  }
}

void unpack_bits(Poly& values, std::span<const std::uint8_t> in, int bits) noexcept {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t acc = 0;
  int acc_bits = 0;
  std::size_t i = 0;
  for (auto& v : values.c) {
    while (acc_bits < bits) {
      acc |= std::uint64_t{in[i++]} << acc_bits;
      acc_bits += 8;
    }
    v = static_cast<std::int32_t>(acc & mask);
    acc >>= bits;
    acc_bits -= bits;
  }
}

void pack_t1(std::span<std::uint8_t, kPolyT1Bytes> out, const Poly& t1) noexcept { pack_bits(out, t1, 10); }

void unpack_t1(Poly& t1, std::span<const std::uint8_t, kPolyT1Bytes> in) noexcept { unpack_bits(t1, in, 10); }

void pack_t0(std::span<std::uint8_t, kPolyT0Bytes> out, const Poly& t0) noexcept {
  Poly mapped;
  // t0 in (-4096, 4096] maps to [0, 8192): 4096 becomes 0 and -4095 becomes 8191.
  for (int i = 0; i < kN; ++i) mapped.c[i] = (1 << (kD - 1)) - t0.c[i];
  pack_bits(out, mapped, kD);
  OPENSSL_cleanse(&mapped, sizeof mapped);
}

void unpack_t0(Poly& t0, std::span<const std::uint8_t, kPolyT0Bytes> in) noexcept {
  unpack_bits(t0, in, kD);
  for (auto& x : t0.c) x = (1 << (kD - 1)) - x;
}

void pack_eta(std::span<std::uint8_t, kPolyEtaBytes> out, const Poly& s) noexcept {
  Poly mapped;
  // s in [-4, 4] maps to [0, 8], which fits in 4 bits.
  for (int i = 0; i < kN; ++i) mapped.c[i] = kEta - s.c[i];
  pack_bits(out, mapped, 4);
  OPENSSL_cleanse(&mapped, sizeof mapped);
}

void unpack_eta(Poly& s, std::span<const std::uint8_t, kPolyEtaBytes> in) noexcept {
  unpack_bits(s, in, 4);
  for (auto& x : s.c) x = kEta - x;
}

void pack_z(std::span<std::uint8_t, kPolyZBytes> out, const Poly& z) noexcept {
  Poly mapped;
  for (int i = 0; i < kN; ++i) mapped.c[i] = kGamma1 - z.c[i];
  pack_bits(out, mapped, 20);
}

void unpack_z(Poly& z, std::span<const std::uint8_t, kPolyZBytes> in) noexcept {
  unpack_bits(z, in, 20);
  for (auto& x : z.c) x = kGamma1 - x;
}

void pack_w1(std::span<std::uint8_t, kW1Bytes> out, const PolyVecK& w1) noexcept {
  for (int i = 0; i < kK; ++i) pack_bits(out.subspan(i * kPolyW1Bytes, kPolyW1Bytes), w1[i], 4);
}

void pack_hint(std::span<std::uint8_t, kHintBytes> out, const PolyVecK& h) noexcept {
  // Zeroing first leaves the unused position slots at zero, which unpack_hint demands.
  std::fill(out.begin(), out.end(), 0);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      if (h[i].c[j] != 0 && index < kOmega) out[index++] = static_cast<std::uint8_t>(j);
    }
    // out[55 + i] holds the running count of ones after polynomial i.
    out[kOmega + i] = static_cast<std::uint8_t>(index);
  }
}

bool unpack_hint(PolyVecK& h, std::span<const std::uint8_t, kHintBytes> in) noexcept {
  for (auto& p : h) p.c.fill(0);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int limit = in[kOmega + i];
    if (limit < index || limit > kOmega) return false;
    const int first = index;
    for (; index < limit; ++index) {
      // Order is compared only from the second position of this polynomial, because positions
      // restart at each polynomial.
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i].c[in[index]] = 1;
    }
  }
  // Unused slots past the last count must be zero, so each hint vector has exactly one accepted
  // encoding.
  for (int i = index; i < kOmega; ++i) {
    if (in[i] != 0) return false;
  }
  return true;
}

}  // namespace kavro::crypto::mldsa::detail
