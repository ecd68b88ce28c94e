// ML-DSA.Verify_internal and the verification entry points.
#include "internal.hpp"
#include "kavro/crypto/keccak.hpp"
#include "ntt.hpp"
#include "pack.hpp"
#include "poly.hpp"
#include "sample.hpp"

namespace kavro::crypto::mldsa::detail {
// Decodes the signature, rebuilds the high parts w1' from A z - c t1·2^d with the hints, and
// hashes them with mu; the result is true only when that hash equals c_tilde.
Result<bool, SignatureError> verify_mu(PublicKeyView public_key, MuView mu,
                                       std::span<const std::uint8_t, kSignatureBytes> signature) noexcept {
  // sigDecode. A hint section that does not unpack and a z outside the bound are decoding
  // failures of the signature, reported as errors rather than as a false result.
  const std::span<const std::uint8_t, kCTildeBytes> c_tilde(signature.data(), kCTildeBytes);
  PolyVecL z;
  for (int i = 0; i < kL; ++i) {
    // The bound on z is tested only after the hint section has been unpacked.
    unpack_z(z[i], std::span<const std::uint8_t, kPolyZBytes>(signature.data() + kCTildeBytes + i * kPolyZBytes,
                                                               kPolyZBytes));
  }
  PolyVecK h;
  if (!unpack_hint(h, std::span<const std::uint8_t, kHintBytes>(signature.data() + kCTildeBytes + kL * kPolyZBytes,
                                                                 kHintBytes))) {
    return make_err(signature_decoding_error());
  }
  for (const auto& p : z) {
    // Any coefficient over kGamma1 - kBeta, the same bound signing enforces, rejects the
    // signature.
    if (poly_exceeds(p, kGamma1 - kBeta)) return make_err(signature_decoding_error());
  }

  const std::span<const std::uint8_t, kSeedRhoBytes> rho(public_key.data(), kSeedRhoBytes);
  Poly c_hat;
  sample_in_ball(c_hat, c_tilde);
  ntt(c_hat);
  // From here z is in NTT form, matching the A entries that expand_a_entry produces.
  for (auto& p : z) ntt(p);

  // w1' = UseHint(h, A z - c t1 2^d), one row at a time.
  PolyVecK w1;
  Poly a;
  Poly ct1;
  // Each entry of A is regenerated from rho and used once, so the matrix is never held whole,
  // unlike in signing.
  for (int i = 0; i < kK; ++i) {
    Poly& w = w1[i];
    w.c.fill(0);
    for (int j = 0; j < kL; ++j) {
      expand_a_entry(a, rho, i, j);
      poly_pointwise_acc_montgomery(w, a, z[j]);
    }
    // Row i of t1 is read from the public key at kPublicKeyTOffset, kPolyT1Bytes per row.
    unpack_t1(ct1, std::span<const std::uint8_t, kPolyT1Bytes>(public_key.data() + kPublicKeyTOffset + i * kPolyT1Bytes,
                                                                kPolyT1Bytes));
    poly_shiftl(ct1);
    ntt(ct1);
    // The output aliases the input ct1; the product is c·t1·2^d in NTT form.
    poly_pointwise_montgomery(ct1, c_hat, ct1);
    poly_sub(w, w, ct1);
    poly_reduce(w);
    invntt_tomont(w);
    poly_caddq(w);
    // use_hint corrects each high part by its hint bit, giving the w1' that signing hashed.
    for (int n = 0; n < kN; ++n) w.c[n] = use_hint(w.c[n], h[i].c[n]);
  }

  std::array<std::uint8_t, kW1Bytes> w1_packed{};
  pack_w1(w1_packed, w1);
  Shake256 hash;
  hash.absorb(mu);
  hash.absorb(w1_packed);
  std::array<std::uint8_t, kCTildeBytes> recomputed{};
  hash.squeeze(recomputed);
  // CRYPTO_memcmp compares without an early exit; a mismatch is a false result, not an error.
  return CRYPTO_memcmp(recomputed.data(), c_tilde.data(), kCTildeBytes) == 0;
}

}  // namespace kavro::crypto::mldsa::detail

namespace kavro::crypto::mldsa {
namespace {

// The length tests every entry point makes first: the key, then the signature.
std::optional<SignatureError> length_error(std::span<const std::uint8_t> public_key,
                                           std::span<const std::uint8_t> signature) {
  // The key length is tested first, so when both lengths are bad the key error is reported.
  if (public_key.size() != kPublicKeyBytes)
    return SignatureError{SignatureError::Kind::InvalidPublicKey, "ML-DSA-65: could not convert slice to array"};
  if (signature.size() != kSignatureBytes) return detail::signature_decoding_error();
  return std::nullopt;
}

}  // namespace

Result<bool, SignatureError> verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature) {
  return verify_with_context(public_key, message, {}, signature);
}

Result<bool, SignatureError> verify_with_context(std::span<const std::uint8_t> public_key,
                                                 std::span<const std::uint8_t> message,
                                                 std::span<const std::uint8_t> context,
                                                 std::span<const std::uint8_t> signature) {
  if (auto e = length_error(public_key, signature)) return make_err(std::move(*e));
  // An overlong context yields false, not an error, once the length tests have passed.
  if (context.size() > kMaxContextBytes) return false;
  const detail::PublicKeyView pk(public_key.data(), kPublicKeyBytes);
  // tr is recomputed from the public key on every call.
  const auto tr = detail::public_key_hash(pk);
  const auto mu = detail::message_representative(tr, context, message);
  // The signature length was checked above, so the fixed-extent span is exact.
  return detail::verify_mu(pk, mu, std::span<const std::uint8_t, kSignatureBytes>(signature.data(), kSignatureBytes));
}

Result<bool, SignatureError> verify_external_mu(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t, kMuBytes> mu,
                                                std::span<const std::uint8_t> signature) {
  if (auto e = length_error(public_key, signature)) return make_err(std::move(*e));
  // No context check here: mu is taken as already formed.
  return detail::verify_mu(detail::PublicKeyView(public_key.data(), kPublicKeyBytes), mu,
                           std::span<const std::uint8_t, kSignatureBytes>(signature.data(), kSignatureBytes));
}

}  // namespace kavro::crypto::mldsa
