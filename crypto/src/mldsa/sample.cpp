/*
 * Derives ML-DSA polynomials from seeds with SHAKE. Each function starts its own XOF, absorbs a
 * seed and, except the challenge sampler, a two-byte index, then squeezes. Two of them keep only
 * in-range candidates until kN coefficients are filled, one unpacks a single fixed-length squeeze,
 * and the challenge sampler shuffles signed ones into place. No state is shared between calls.
 */
#include "sample.hpp"

#include <openssl/crypto.h>

#include <array>

#include "kavro/crypto/keccak.hpp"
#include "pack.hpp"

namespace kavro::crypto::mldsa::detail {

void expand_a_entry(Poly& a, std::span<const std::uint8_t, kSeedRhoBytes> rho, int row, int column) noexcept {
  Shake128 xof;
  xof.absorb(rho);
  // Column goes before row, and each is cut to its low byte.
  const std::array<std::uint8_t, 2> index = {static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row)};
  xof.absorb(index);
  // The rate of 168 bytes is a whole number of 3-byte candidates.
  std::array<std::uint8_t, Shake128::kRate> block{};
  int filled = 0;
  while (filled < kN) {
    xof.squeeze(block);
    for (std::size_t pos = 0; pos + 3 <= block.size() && filled < kN; pos += 3) {
      // Little-endian 23-bit candidate: the top bit of the third byte is masked off.
      const std::int32_t v = static_cast<std::int32_t>(block[pos]) | (static_cast<std::int32_t>(block[pos + 1]) << 8) |
                             (static_cast<std::int32_t>(block[pos + 2] & 0x7f) << 16);
      // Candidates of kQ or more are dropped, so the number of squeezed blocks varies from call to
      // call.
      if (v < kQ) a.c[filled++] = v;
    }
  }
}

void sample_eta(Poly& a, std::span<const std::uint8_t, kSeedRhoPrimeBytes> rho_prime, std::uint16_t nonce) noexcept {
  Shake256 xof;
  xof.absorb(rho_prime);
  const std::array<std::uint8_t, 2> n = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(n);
  std::array<std::uint8_t, Shake256::kRate> block{};
  int filled = 0;
  while (filled < kN) {
    xof.squeeze(block);
    for (std::size_t pos = 0; pos < block.size() && filled < kN; ++pos) {
      const std::int32_t lo = block[pos] & 0x0f;
      const std::int32_t hi = block[pos] >> 4;
      // Low nibble first; nibbles 0 to 8 are kept, e.g. a nibble of 3 gives kEta - 3.
      if (lo < 9) a.c[filled++] = kEta - lo;
      // Checked again so that the high nibble cannot write past kN once the low nibble filled the
      // last slot.
      if (hi < 9 && filled < kN) a.c[filled++] = kEta - hi;
    }
  }
  OPENSSL_cleanse(block.data(), block.size());  // bytes of the secret vectors' stream
}

void sample_mask(Poly& a, std::span<const std::uint8_t, kSeedRhoPrimeBytes> rho_pp, std::uint16_t nonce) noexcept {
  Shake256 xof;
  xof.absorb(rho_pp);
  const std::array<std::uint8_t, 2> n = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(n);
  std::array<std::uint8_t, kPolyZBytes> bytes{};
  xof.squeeze(bytes);
  unpack_z(a, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());  // the masking vector is secret
}

void sample_in_ball(Poly& c, std::span<const std::uint8_t, kCTildeBytes> c_tilde) noexcept {
  Shake256 xof;
  xof.absorb(c_tilde);
  std::array<std::uint8_t, Shake256::kRate> block{};
  xof.squeeze(block);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{block[i]} << (8 * i);
  std::size_t pos = 8;

  c.c.fill(0);
  // Each step draws j <= i by rejection, moves c[j] to c[i] and puts a signed one at j, so exactly
  // kTau coefficients end nonzero.
  for (int i = kN - kTau; i < kN; ++i) {
    int j = 0;
    do {
      if (pos == block.size()) {
        xof.squeeze(block);
        pos = 0;
      }
      j = block[pos++];
    } while (j > i);
    c.c[i] = c.c[j];
    // Sign bit 0 gives +1 and 1 gives -1, taken lowest bit first.
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace kavro::crypto::mldsa::detail
