// Keccak-f[1600] and its sponge.
#include "kavro/crypto/keccak.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>

namespace kavro::crypto {
namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline std::uint64_t load64_le(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store64_le(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Lanes are named A[x + 5y]; each round is theta, rho and pi folded into one pass, chi and
// iota. Written out per lane so the compiler keeps the 25 lanes in registers.
// Where the processor has them (x86-64-v3), ANDN and RORX shorten chi and the rotations;
// the loader picks the clone once, at load time. The loader runs that choice before any
// sanitizer runtime is set up, and ThreadSanitizer instruments the chooser too, which then
// crashes the program at load; that build keeps the one portable version.
#if defined(__SANITIZE_THREAD__)
#define KAVRO_KECCAK_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVRO_KECCAK_CLONES
#endif
#endif
#ifndef KAVRO_KECCAK_CLONES
#define KAVRO_KECCAK_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#endif
KAVRO_KECCAK_CLONES void keccak_f1600(std::array<std::uint64_t, 25>& s) noexcept {
  using std::rotl;
  std::uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4];
  std::uint64_t a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9];
  std::uint64_t a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14];
  std::uint64_t a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19];
  std::uint64_t a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];

  // Two rounds per iteration let the compiler interleave one round's chi with the next theta.
#pragma GCC unroll 2
  for (std::uint64_t rc : kRoundConstants) {
    // theta
    const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const std::uint64_t d0 = c4 ^ rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ rotl(c0, 1);

    // rho and pi: B[y, 2x + 3y] = rot(A[x, y] ^ D[x], r[x, y])
    const std::uint64_t b00 = a00 ^ d0;
    const std::uint64_t b10 = rotl(a01 ^ d1, 1);
    const std::uint64_t b20 = rotl(a02 ^ d2, 62);
    const std::uint64_t b05 = rotl(a03 ^ d3, 28);
    const std::uint64_t b15 = rotl(a04 ^ d4, 27);
    const std::uint64_t b16 = rotl(a05 ^ d0, 36);
    const std::uint64_t b01 = rotl(a06 ^ d1, 44);
    const std::uint64_t b11 = rotl(a07 ^ d2, 6);
    const std::uint64_t b21 = rotl(a08 ^ d3, 55);
    const std::uint64_t b06 = rotl(a09 ^ d4, 20);
    const std::uint64_t b07 = rotl(a10 ^ d0, 3);
    const std::uint64_t b17 = rotl(a11 ^ d1, 10);
    const std::uint64_t b02 = rotl(a12 ^ d2, 43);
    const std::uint64_t b12 = rotl(a13 ^ d3, 25);
    const std::uint64_t b22 = rotl(a14 ^ d4, 39);
    const std::uint64_t b23 = rotl(a15 ^ d0, 41);
    const std::uint64_t b08 = rotl(a16 ^ d1, 45);
    const std::uint64_t b18 = rotl(a17 ^ d2, 15);
    const std::uint64_t b03 = rotl(a18 ^ d3, 21);
    const std::uint64_t b13 = rotl(a19 ^ d4, 8);
    const std::uint64_t b14 = rotl(a20 ^ d0, 18);
    const std::uint64_t b24 = rotl(a21 ^ d1, 2);
    const std::uint64_t b09 = rotl(a22 ^ d2, 61);
    const std::uint64_t b19 = rotl(a23 ^ d3, 56);
    const std::uint64_t b04 = rotl(a24 ^ d4, 14);

    // chi and iota
    a00 = b00 ^ (~b01 & b02) ^ rc;
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
  }

  s = {a00, a01, a02, a03, a04, a05, a06, a07, a08, a09, a10, a11, a12,
       a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24};
}

KeccakSponge::KeccakSponge(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}

KeccakSponge::~KeccakSponge() { OPENSSL_cleanse(state_.data(), sizeof(state_)); }

void KeccakSponge::reset() noexcept {
  OPENSSL_cleanse(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(std::span<const std::uint8_t> data) noexcept {
  if (squeezing_) return;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Finish a partly filled block byte by byte, then take whole lanes.
  while (n > 0 && (pos_ % 8) != 0) {
    state_[pos_ / 8] ^= std::uint64_t{*p++} << (8 * (pos_ % 8));
    --n;
    if (++pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
  while (n >= 8) {
    state_[pos_ / 8] ^= load64_le(p);
    p += 8;
    n -= 8;
    pos_ += 8;
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
  while (n > 0) {
    state_[pos_ / 8] ^= std::uint64_t{*p++} << (8 * (pos_ % 8));
    --n;
    ++pos_;  // cannot reach the rate here: fewer than 8 bytes remained and rates are lane multiples
  }
}

void KeccakSponge::finish() noexcept {
  state_[pos_ / 8] ^= std::uint64_t{domain_} << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish();
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    if ((pos_ % 8) == 0 && n >= 8) {
      // Whole lanes while they last.
      const std::size_t lanes = std::min(n, rate_ - pos_) / 8;
      for (std::size_t i = 0; i < lanes; ++i) store64_le(p + 8 * i, state_[pos_ / 8 + i]);
      p += 8 * lanes;
      n -= 8 * lanes;
      pos_ += 8 * lanes;
      continue;
    }
    *p++ = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    --n;
    ++pos_;
  }
}

std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> data) noexcept {
  KeccakSponge sponge(136, 0x01);
  sponge.absorb(data);
  std::array<std::uint8_t, 32> out{};
  sponge.squeeze(out);
  return out;
}

}  // namespace kavro::crypto
