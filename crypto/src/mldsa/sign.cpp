// ML-DSA.Sign_internal and the signing entry points.
#include "internal.hpp"
#include "kavro/crypto/keccak.hpp"
#include "kavro/crypto/random.hpp"
#include "ntt.hpp"
#include "pack.hpp"
#include "poly.hpp"
#include "sample.hpp"

namespace kavro::crypto::mldsa::detail {
namespace {

// Holds the key material and the per-attempt vectors of one signing call together, so the single
// WipeOnExit in sign_mu is given all of them at once.
struct SigningState {
  std::array<std::uint8_t, kKeyKBytes> key_k;
  std::array<std::uint8_t, kSeedRhoPrimeBytes> rho_pp;
  PolyVecL s1_hat;
  PolyVecK s2_hat;
  PolyVecK t0_hat;
  // Mask vector in normal form, kept apart from z because z first holds its NTT and later gets y
  // added back.
  PolyVecL y;
  PolyVecL z;
  // Low parts of w, later reduced by c s2 and then raised by c t0.
  PolyVecK w0;
  PolyVecK w1;
  PolyVecK h;
  Poly tmp;
};

}  // namespace

// Loops over attempts until one passes every bound and then writes the signature; the loop has no
// other exit, so there is no failure result.
void sign_mu(Signature& signature, SecretKeyView secret_key, MuView mu, Randomness rnd) noexcept {
  SigningState s;
  WipeOnExit wipe(s);

  const std::span<const std::uint8_t, kSeedRhoBytes> rho(secret_key.data(), kSeedRhoBytes);
  std::copy_n(secret_key.data() + kSeedRhoBytes, kKeyKBytes, s.key_k.begin());
  // Secret-key layout: rho, K, then tr at kSecretKeyTrOffset, then s1, s2 and t0 packed back to
  // back; p walks the last three.
  const std::uint8_t* p = secret_key.data() + kSecretKeyTrOffset + kTrBytes;
  // Converted to NTT form once, since every attempt multiplies by them.
  for (auto& poly : s.s1_hat) {
    unpack_eta(poly, std::span<const std::uint8_t, kPolyEtaBytes>(p, kPolyEtaBytes));
    ntt(poly);
    p += kPolyEtaBytes;
  }
  for (auto& poly : s.s2_hat) {
    unpack_eta(poly, std::span<const std::uint8_t, kPolyEtaBytes>(p, kPolyEtaBytes));
    ntt(poly);
    p += kPolyEtaBytes;
  }
  for (auto& poly : s.t0_hat) {
    unpack_t0(poly, std::span<const std::uint8_t, kPolyT0Bytes>(p, kPolyT0Bytes));
    ntt(poly);
    p += kPolyT0Bytes;
  }

  // The matrix is public; it is kept whole because every attempt of the loop uses it.
  std::array<PolyVecL, kK> a;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kL; ++j) expand_a_entry(a[i][j], rho, i, j);

  // rho'' = H(K || rnd || mu, 64)
  {
    Shake256 h;
    h.absorb(s.key_k);
    h.absorb(rnd);
    h.absorb(mu);
    h.squeeze(s.rho_pp);
  }

  std::array<std::uint8_t, kW1Bytes> w1_packed{};
  std::array<std::uint8_t, kCTildeBytes> c_tilde{};
  Poly c_hat;
  // kappa steps by kL so that each mask polynomial of each attempt gets its own nonce; e.g. the
  // third attempt uses nonces 2·kL to 3·kL - 1.
  for (std::uint16_t kappa = 0;; kappa = static_cast<std::uint16_t>(kappa + kL)) {
    for (int i = 0; i < kL; ++i) sample_mask(s.y[i], s.rho_pp, static_cast<std::uint16_t>(kappa + i));
    // z holds NTT(y) here only to compute A y; y stays in normal form for the addition below.
    s.z = s.y;
    for (auto& poly : s.z) ntt(poly);

    // w = A y, split into high and low parts.
    for (int i = 0; i < kK; ++i) {
      s.tmp.c.fill(0);
      for (int j = 0; j < kL; ++j) poly_pointwise_acc_montgomery(s.tmp, a[i][j], s.z[j]);
      poly_reduce(s.tmp);
      invntt_tomont(s.tmp);
      poly_caddq(s.tmp);
      // decompose writes the low part into w0 and returns the high part.
      for (int n = 0; n < kN; ++n) s.w1[i].c[n] = decompose(s.w0[i].c[n], s.tmp.c[n]);
    }
    pack_w1(w1_packed, s.w1);
    {
      Shake256 h;
      h.absorb(mu);
      h.absorb(w1_packed);
      h.squeeze(c_tilde);
    }
    // The challenge polynomial comes from c_tilde, the same bytes that go into the signature, so
    // the verifier can rebuild it.
    sample_in_ball(c_hat, c_tilde);
    ntt(c_hat);

    // z = y + c s1
    bool rejected = false;
    // Stops at the first polynomial over the bound; a rejection starts a new attempt with fresh
    // masks.
    for (int i = 0; i < kL && !rejected; ++i) {
      poly_pointwise_montgomery(s.z[i], c_hat, s.s1_hat[i]);
      invntt_tomont(s.z[i]);
      poly_add(s.z[i], s.z[i], s.y[i]);
      poly_reduce(s.z[i]);
      rejected = poly_exceeds(s.z[i], kGamma1 - kBeta);
    }
    if (rejected) continue;

    // r0 = LowBits(w - c s2)
    for (int i = 0; i < kK && !rejected; ++i) {
      poly_pointwise_montgomery(s.tmp, c_hat, s.s2_hat[i]);
      invntt_tomont(s.tmp);
      // w0 now holds LowBits(w) - c s2.
      poly_sub(s.w0[i], s.w0[i], s.tmp);
      poly_reduce(s.w0[i]);
      rejected = poly_exceeds(s.w0[i], kGamma2 - kBeta);
    }
    if (rejected) continue;

    // Hints from c t0; the low parts now hold w - c s2 + c t0.
    int ones = 0;
    for (int i = 0; i < kK && !rejected; ++i) {
      poly_pointwise_montgomery(s.tmp, c_hat, s.t0_hat[i]);
      invntt_tomont(s.tmp);
      poly_reduce(s.tmp);
      // This row is still added and counted after a failed bound; the whole attempt is discarded
      // below.
      rejected = poly_exceeds(s.tmp, kGamma2);
      poly_add(s.w0[i], s.w0[i], s.tmp);
      for (int n = 0; n < kN; ++n) {
        s.h[i].c[n] = make_hint(s.w0[i].c[n], s.w1[i].c[n]);
        ones += s.h[i].c[n];
      }
    }
    // More than kOmega set hints cannot be encoded, so the attempt is dropped.
    if (rejected || ones > kOmega) continue;

    // sigEncode(c~, z, h)
    std::copy(c_tilde.begin(), c_tilde.end(), signature.begin());
    for (int i = 0; i < kL; ++i) {
      pack_z(std::span<std::uint8_t, kPolyZBytes>(signature.data() + kCTildeBytes + i * kPolyZBytes, kPolyZBytes),
             s.z[i]);
    }
    pack_hint(std::span<std::uint8_t, kHintBytes>(signature.data() + kCTildeBytes + kL * kPolyZBytes, kHintBytes),
              s.h);
    return;
  }
}

}  // namespace kavro::crypto::mldsa::detail

namespace kavro::crypto::mldsa {
namespace {

// Only the length is checked; the view points into the storage of secret_key and must not outlive
// it.
std::optional<detail::SecretKeyView> key_view(const SecretBytes& secret_key) {
  if (secret_key.size() != kSecretKeyBytes) return std::nullopt;
  return detail::SecretKeyView(secret_key.expose().data(), kSecretKeyBytes);
}

std::span<const std::uint8_t, detail::kTrBytes> tr_of(detail::SecretKeyView sk) {
  return std::span<const std::uint8_t, detail::kTrBytes>(sk.data() + detail::kSecretKeyTrOffset, detail::kTrBytes);
}

}  // namespace

// mu = SHAKE256(tr || formatted_message): no context is added here, so the caller supplies the
// message already formatted.
std::optional<Signature> sign_internal(const SecretBytes& secret_key, std::span<const std::uint8_t> formatted_message,
                                       Randomness rnd) {
  const auto sk = key_view(secret_key);
  if (!sk) return std::nullopt;
  Shake256 h;
  h.absorb(tr_of(*sk));
  h.absorb(formatted_message);
  std::array<std::uint8_t, kMuBytes> mu{};
  h.squeeze(mu);
  Signature sig{};
  detail::sign_mu(sig, *sk, mu, rnd);
  return sig;
}

std::optional<Signature> sign(const SecretBytes& secret_key, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> context, Randomness rnd) {
  const auto sk = key_view(secret_key);
  // A context longer than kMaxContextBytes gives no signature.
  if (!sk || context.size() > kMaxContextBytes) return std::nullopt;
  const auto mu = detail::message_representative(tr_of(*sk), context, message);
  Signature sig{};
  detail::sign_mu(sig, *sk, mu, rnd);
  return sig;
}

// Uses the caller's mu as is, skipping the hash with tr.
std::optional<Signature> sign_external_mu(const SecretBytes& secret_key, std::span<const std::uint8_t, kMuBytes> mu,
                                          Randomness rnd) {
  const auto sk = key_view(secret_key);
  if (!sk) return std::nullopt;
  Signature sig{};
  detail::sign_mu(sig, *sk, mu, rnd);
  return sig;
}

std::optional<Signature> sign_hedged(const SecretBytes& secret_key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, kRandomnessBytes> rnd{};
  // Fresh randomness hedges the signature with an empty context; a failed random source gives no
  // signature rather than a fallback.
  if (!random_bytes(rnd)) return std::nullopt;
  return sign(secret_key, message, {}, rnd);
}

}  // namespace kavro::crypto::mldsa
