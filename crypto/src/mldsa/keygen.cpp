// ML-DSA.KeyGen_internal.
#include "internal.hpp"
#include "kavro/crypto/keccak.hpp"
#include "ntt.hpp"
#include "pack.hpp"
#include "poly.hpp"
#include "sample.hpp"

namespace kavro::crypto::mldsa::detail {
namespace {

// Every secret-derived local of key generation sits in one struct, so the single WipeOnExit below
// clears all of it when keygen_internal returns. seeds holds rho, rho' and K back to back (32 + 64
// + 32 = 128 bytes). s1_hat is the NTT form of s1, t is the row being computed, and t0 collects
// the low parts that go into the secret key.
struct KeygenSecrets {
  std::array<std::uint8_t, kSeedRhoBytes + kSeedRhoPrimeBytes + kKeyKBytes> seeds;
  PolyVecL s1;
  PolyVecL s1_hat;
  PolyVecK s2;
  PolyVecK t0;
  Poly t;
};

}  // namespace

void keygen_internal(PublicKey& public_key, std::span<std::uint8_t, kSecretKeyBytes> secret_key,
                     std::span<const std::uint8_t, kSeedBytes> seed) noexcept {
  KeygenSecrets s;
  WipeOnExit wipe(s);

  // (rho, rho', K) = H(xi || k || l, 128): the two parameter bytes bind the seed to ML-DSA-65.
  Shake256 h;
  h.absorb(seed);
  const std::array<std::uint8_t, 2> params = {kK, kL};
  h.absorb(params);
  h.squeeze(s.seeds);
  const std::span<const std::uint8_t, kSeedRhoBytes> rho(s.seeds.data(), kSeedRhoBytes);
  const std::span<const std::uint8_t, kSeedRhoPrimeBytes> rho_prime(s.seeds.data() + kSeedRhoBytes,
                                                                    kSeedRhoPrimeBytes);
  const std::span<const std::uint8_t, kKeyKBytes> key_k(s.seeds.data() + kSeedRhoBytes + kSeedRhoPrimeBytes,
                                                        kKeyKBytes);

  // Each polynomial gets its own nonce under rho': s1 takes 0..4 and s2 takes 5..10, so no two
  // samples share one.
  for (int i = 0; i < kL; ++i) sample_eta(s.s1[i], rho_prime, static_cast<std::uint16_t>(i));
  for (int i = 0; i < kK; ++i) sample_eta(s.s2[i], rho_prime, static_cast<std::uint16_t>(kL + i));
  // s1 stays in coefficient form for packing into the secret key; only the copy is transformed for
  // the matrix product.
  s.s1_hat = s.s1;
  for (auto& p : s.s1_hat) ntt(p);

  std::copy(rho.begin(), rho.end(), public_key.begin());
  Poly a;
  for (int i = 0; i < kK; ++i) {
    // t = A s1 + s2, one row at a time so the matrix is never held whole.
    s.t.c.fill(0);
    for (int j = 0; j < kL; ++j) {
      expand_a_entry(a, rho, i, j);
      // Each product carries a factor 2^-32, which the 2^32 applied by invntt_tomont cancels.
      poly_pointwise_acc_montgomery(s.t, a, s.s1_hat[j]);
    }
    // reduce32 brings the sum of five products below q in magnitude, the input range invntt_tomont
    // needs.
    poly_reduce(s.t);
    invntt_tomont(s.t);
    poly_add(s.t, s.t, s.s2[i]);
    // Negative coefficients are raised by q so power2round gets the value in [0, q) it expects.
    poly_caddq(s.t);
    Poly t1;
    // The high parts go to the public key as t1; the low parts stay in s.t0 for the secret key.
    for (int n = 0; n < kN; ++n) t1.c[n] = power2round(s.t0[i].c[n], s.t.c[n]);
    pack_t1(std::span<std::uint8_t, kPolyT1Bytes>(public_key.data() + kPublicKeyTOffset + i * kPolyT1Bytes,
                                                  kPolyT1Bytes),
            t1);
  }

  // sk = rho || K || tr || s1 || s2 || t0
  std::uint8_t* out = secret_key.data();
  // Total written: 32 + 32 + 64 + 11 * 128 + 6 * 416 = 4032 bytes.
  out = std::copy(rho.begin(), rho.end(), out);
  out = std::copy(key_k.begin(), key_k.end(), out);
  // tr hashes the whole public key, so it can only be taken after every row of t1 has been packed.
  const auto tr = public_key_hash(public_key);
  out = std::copy(tr.begin(), tr.end(), out);
  for (const auto& p : s.s1) {
    pack_eta(std::span<std::uint8_t, kPolyEtaBytes>(out, kPolyEtaBytes), p);
    out += kPolyEtaBytes;
  }
  for (const auto& p : s.s2) {
    pack_eta(std::span<std::uint8_t, kPolyEtaBytes>(out, kPolyEtaBytes), p);
    out += kPolyEtaBytes;
  }
  for (const auto& p : s.t0) {
    pack_t0(std::span<std::uint8_t, kPolyT0Bytes>(out, kPolyT0Bytes), p);
    out += kPolyT0Bytes;
  }
}

std::array<std::uint8_t, kTrBytes> public_key_hash(PublicKeyView public_key) noexcept {
  Shake256 h;
  h.absorb(public_key);
  std::array<std::uint8_t, kTrBytes> tr{};
  h.squeeze(tr);
  return tr;
}

std::array<std::uint8_t, kMuBytes> message_representative(std::span<const std::uint8_t, kTrBytes> tr,
                                                          std::span<const std::uint8_t> context,
                                                          std::span<const std::uint8_t> message) noexcept {
  Shake256 h;
  h.absorb(tr);
  // The context length is cast to one byte, so callers keep the context at or below 255 bytes, as
  // the declaration requires.
  const std::array<std::uint8_t, 2> prefix = {0x00, static_cast<std::uint8_t>(context.size())};
  h.absorb(prefix);
  h.absorb(context);
  h.absorb(message);
  std::array<std::uint8_t, kMuBytes> mu{};
  h.squeeze(mu);
  return mu;
}

}  // namespace kavro::crypto::mldsa::detail

namespace kavro::crypto::mldsa {

// Returns nullopt when the seed is not kSeedBytes long; otherwise keygen_internal writes the
// public key and the newly sized secret key in place.
std::optional<KeyPair> keygen_from_seed(const SecretBytes& seed) {
  if (seed.size() != kSeedBytes) return std::nullopt;
  KeyPair pair;
  pair.secret_key = SecretBytes(kSecretKeyBytes);
  detail::keygen_internal(pair.public_key,
                          std::span<std::uint8_t, kSecretKeyBytes>(pair.secret_key.expose_mut().data(), kSecretKeyBytes),
                          std::span<const std::uint8_t, kSeedBytes>(seed.expose().data(), kSeedBytes));
  return pair;
}

}  // namespace kavro::crypto::mldsa
