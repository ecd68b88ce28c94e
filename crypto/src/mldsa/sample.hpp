// The samplers of FIPS 204: the matrix A (ExpandA, one entry at a time), the short secret
// vectors (ExpandS), the masking vector (ExpandMask) and the challenge (SampleInBall).
#pragma once

#include <cstdint>
#include <span>

#include "params.hpp"

namespace kavro::crypto::mldsa::detail {

// A[row][column] in NTT form: RejNTTPoly over SHAKE128(rho || column || row).
void expand_a_entry(Poly& a, std::span<const std::uint8_t, kSeedRhoBytes> rho, int row, int column) noexcept;
// RejBoundedPoly over SHAKE256(rho' || nonce as 2 bytes); coefficients in [-eta, eta].
void sample_eta(Poly& a, std::span<const std::uint8_t, kSeedRhoPrimeBytes> rho_prime, std::uint16_t nonce) noexcept;
// ExpandMask's polynomial number `nonce`: SHAKE256(rho'' || nonce as 2 bytes), coefficients
// in (-gamma1, gamma1].
void sample_mask(Poly& a, std::span<const std::uint8_t, kSeedRhoPrimeBytes> rho_pp, std::uint16_t nonce) noexcept;
// SampleInBall over the whole commitment hash: tau coefficients of +-1, the rest 0.
void sample_in_ball(Poly& c, std::span<const std::uint8_t, kCTildeBytes> c_tilde) noexcept;

}  // namespace kavro::crypto::mldsa::detail
