// Bit packing of polynomials and the encodings of keys and signatures (FIPS 204 section 7.2).
// Bits are packed little-endian: coefficient i occupies bits [i*b, (i+1)*b) of the string.
#pragma once

#include <cstdint>
#include <span>

#include "params.hpp"

namespace kavro::crypto::mldsa::detail {

// Packs 256 values, each already mapped into [0, 2^bits).
void pack_bits(std::span<std::uint8_t> out, const Poly& values, int bits) noexcept;
void unpack_bits(Poly& values, std::span<const std::uint8_t> in, int bits) noexcept;

void pack_t1(std::span<std::uint8_t, kPolyT1Bytes> out, const Poly& t1) noexcept;
void unpack_t1(Poly& t1, std::span<const std::uint8_t, kPolyT1Bytes> in) noexcept;
void pack_t0(std::span<std::uint8_t, kPolyT0Bytes> out, const Poly& t0) noexcept;
void unpack_t0(Poly& t0, std::span<const std::uint8_t, kPolyT0Bytes> in) noexcept;
void pack_eta(std::span<std::uint8_t, kPolyEtaBytes> out, const Poly& s) noexcept;
void unpack_eta(Poly& s, std::span<const std::uint8_t, kPolyEtaBytes> in) noexcept;
void pack_z(std::span<std::uint8_t, kPolyZBytes> out, const Poly& z) noexcept;
void unpack_z(Poly& z, std::span<const std::uint8_t, kPolyZBytes> in) noexcept;
void pack_w1(std::span<std::uint8_t, kW1Bytes> out, const PolyVecK& w1) noexcept;

// HintBitPack: the positions of the ones, then per polynomial the running count. Returns the
// number of ones, which the caller keeps at or below omega.
void pack_hint(std::span<std::uint8_t, kHintBytes> out, const PolyVecK& h) noexcept;
// HintBitUnpack; false for any encoding FIPS 204 refuses (counts decreasing or above omega,
// positions not strictly increasing within a polynomial, non-zero padding).
bool unpack_hint(PolyVecK& h, std::span<const std::uint8_t, kHintBytes> in) noexcept;

}  // namespace kavro::crypto::mldsa::detail
