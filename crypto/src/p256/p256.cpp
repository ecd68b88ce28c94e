#include "kavro/crypto/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "kavro/common/process_state.hpp"
#include "order_inverse.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>

namespace kavro::crypto {
namespace {

struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct BnCtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct SigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };
struct BldFree { void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };

using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

Bn bn() {
  Bn b(BN_secure_new());
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

Bn bn_from(std::span<const std::uint8_t> bytes) {
  Bn b = bn();
  if (b && !BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get())) b.reset();
  return b;
}

const EC_GROUP* p256_group() {
  // The group is immutable once built; one per process is enough, kept for the process.
  static constinit ProcessValue<EC_GROUP*> group;
  return group.get([] { return EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1); });
}

// SHA-256, fetched once per process rather than on every use, and kept for the process.
const EVP_MD* sha256_digest() {
  static constinit ProcessValue<EVP_MD*> md;
  return md.get([] { return EVP_MD_fetch(nullptr, OSSL_DIGEST_NAME_SHA2_256, nullptr); });
}

struct MacCtxFree { void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); } };
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// HMAC-SHA256 with the MAC and its digest fetched once per process: every signature works on a
// copy of this context. It is keyed (with zeros) so that each copy starts from a fully set-up
// HMAC state; every use re-keys it.
const EVP_MAC_CTX* hmac_sha256_template() {
  static constinit ProcessValue<MacCtx> tmpl;
  return tmpl.get([] {
    MacCtx ctx;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (!mac) return ctx;
    ctx.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const std::uint8_t zero_key[32] = {};
    if (ctx && EVP_MAC_init(ctx.get(), zero_key, sizeof zero_key, params) != 1) ctx.reset();
    return ctx;
  }).get();
}

// The pieces one HMAC hashes, in order (e.g. V || 0x00 || int2octets(x) || bits2octets(h1)); they
// go to the MAC one by one, never joined into a copy.
using Parts = std::initializer_list<std::span<const std::uint8_t>>;

// RFC 6979 section 3.2 with qlen = hlen = 256: yields successive candidate nonces. K and V live
// in this object (cleansed when it ends) and in the MAC context, which clears its key state when
// it is freed.
class NonceGenerator {
 public:
  NonceGenerator(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> h1_mod_q) {
    std::fill(std::begin(v_), std::end(v_), 0x01);
    std::fill(std::begin(k_), std::end(k_), 0x00);
    const EVP_MAC_CTX* tmpl = hmac_sha256_template();
    if (tmpl) mac_.reset(EVP_MAC_CTX_dup(tmpl));
    const std::uint8_t zero = 0x00, one = 0x01;
    ok_ = mac_ && hmac(k_, {v_, {&zero, 1}, x, h1_mod_q}) && hmac(v_, {v_}) && hmac(k_, {v_, {&one, 1}, x, h1_mod_q}) &&
          hmac(v_, {v_});
  }
  NonceGenerator(const NonceGenerator&) = delete;
  NonceGenerator& operator=(const NonceGenerator&) = delete;
  ~NonceGenerator() {
    OPENSSL_cleanse(k_, sizeof k_);
    OPENSSL_cleanse(v_, sizeof v_);
  }

  // Next T (qlen == hlen, so one HMAC block per candidate).
  bool next(std::uint8_t out[32]) {
    if (!ok_) return false;
    if (started_) {
      const std::uint8_t zero = 0x00;
      if (!hmac(k_, {v_, {&zero, 1}}) || !hmac(v_, {v_})) return false;
    }
    started_ = true;
    if (!hmac(v_, {v_})) return false;
    std::copy(std::begin(v_), std::end(v_), out);
    return true;
  }

 private:
  // out = HMAC_K(parts...); `out` may be K or V itself: the key is taken in before the parts
  // are read, and the result is written only at the end.
  bool hmac(std::uint8_t out[32], Parts parts) {
    if (EVP_MAC_init(mac_.get(), k_, sizeof k_, nullptr) != 1) return false;
    for (auto p : parts)
      if (EVP_MAC_update(mac_.get(), p.data(), p.size()) != 1) return false;
    size_t len = 0;
    return EVP_MAC_final(mac_.get(), out, &len, 32) == 1 && len == 32;
  }

  MacCtx mac_;
  std::uint8_t k_[32];
  std::uint8_t v_[32];
  bool ok_ = false;
  bool started_ = false;
};

bool write32(const BIGNUM* b, std::uint8_t* out) { return BN_bn2binpad(b, out, 32) == 32; }

// A stack buffer for secret bytes, wiped when it goes out of scope.
template <std::size_t N>
struct WipedBytes {
  std::uint8_t data[N];
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { OPENSSL_cleanse(data, N); }
};

}  // namespace

bool p256_is_valid_scalar(std::span<const std::uint8_t> d) noexcept {
  if (d.size() != 32) return false;
  Bn v = bn_from(d);
  if (!v) return false;
  const BIGNUM* n = EC_GROUP_get0_order(p256_group());
  return !BN_is_zero(v.get()) && BN_cmp(v.get(), n) < 0;
}

std::optional<P256PublicKey> p256_public_key(const SecretBytes& d) {
  if (!p256_is_valid_scalar(d.expose())) return std::nullopt;
  const EC_GROUP* g = p256_group();
  BnCtx ctx(BN_CTX_secure_new());
  Bn scalar = bn_from(d.expose());
  Point pub(EC_POINT_new(g));
  if (!ctx || !scalar || !pub || !EC_POINT_mul(g, pub.get(), scalar.get(), nullptr, nullptr, ctx.get())) return std::nullopt;
  P256PublicKey out{};
  if (EC_POINT_point2oct(g, pub.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get()) != out.size())
    return std::nullopt;
  return out;
}

std::optional<P256Signature> p256_sign_digest_deterministic(const SecretBytes& d, std::span<const std::uint8_t, 32> digest) {
  if (!p256_is_valid_scalar(d.expose())) return std::nullopt;
  const EC_GROUP* g = p256_group();
  const BIGNUM* n = EC_GROUP_get0_order(g);
  BnCtx ctx(BN_CTX_secure_new());
  Bn x = bn_from(d.expose());
  Bn e = bn_from(digest);
  Bn k = bn(), r = bn(), s = bn(), kinv = bn(), blind = bn(), blinded = bn(), tmp = bn();
  Point kg(EC_POINT_new(g));
  if (!ctx || !x || !e || !k || !r || !s || !kinv || !blind || !blinded || !tmp || !kg) return std::nullopt;
  // e = int(h1) mod n; since h1 < 2^256 < 2n one subtraction is enough.
  if (BN_cmp(e.get(), n) >= 0 && !BN_sub(e.get(), e.get(), n)) return std::nullopt;
  std::uint8_t h1q[32];
  if (!write32(e.get(), h1q)) return std::nullopt;
  std::span<const std::uint8_t, 32> xs(d.expose().data(), 32);
  NonceGenerator nonces(xs, std::span<const std::uint8_t, 32>(h1q, 32));

  WipedBytes<32> k_bytes, blinded_bytes, blinded_inverse;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (!nonces.next(k_bytes.data) || !BN_bin2bn(k_bytes.data, 32, k.get())) return std::nullopt;
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), n) >= 0) continue;
    // r = x(k·G) mod n; x < p < 2n, so one subtraction reduces it (r is public: it is half of
    // the signature).
    if (!EC_POINT_mul(g, kg.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(g, kg.get(), r.get(), nullptr, ctx.get()) ||
        (BN_cmp(r.get(), n) >= 0 && !BN_sub(r.get(), r.get(), n)))
      return std::nullopt;
    if (BN_is_zero(r.get())) continue;
    // k⁻¹ = b·(k·b)⁻¹ with a fresh random b in [1, n). k·b is uniform and independent of k, so
    // the quick variable-time inversion learns nothing from it; the two products use the same
    // modular multiplication as s below. This replaces the constant-time k^(n-2), which cost
    // about as much as the point multiplication.
    do {
      if (!BN_priv_rand_range_ex(blind.get(), n, 0, ctx.get())) return std::nullopt;
    } while (BN_is_zero(blind.get()));
    if (!BN_mod_mul(blinded.get(), k.get(), blind.get(), n, ctx.get()) || !write32(blinded.get(), blinded_bytes.data) ||
        !detail::p256_order_inverse_vartime(blinded_bytes.data, blinded_inverse.data) ||
        !BN_bin2bn(blinded_inverse.data, 32, tmp.get()) || !BN_mod_mul(kinv.get(), tmp.get(), blind.get(), n, ctx.get()))
      return std::nullopt;
    // s = k⁻¹ (e + r·d) mod n
    if (!BN_mod_mul(tmp.get(), r.get(), x.get(), n, ctx.get()) || !BN_mod_add(tmp.get(), tmp.get(), e.get(), n, ctx.get()) ||
        !BN_mod_mul(s.get(), kinv.get(), tmp.get(), n, ctx.get()))
      return std::nullopt;
    if (BN_is_zero(s.get())) continue;
    P256Signature sig{};
    if (!write32(r.get(), sig.data()) || !write32(s.get(), sig.data() + 32)) return std::nullopt;
    return sig;
  }
  return std::nullopt;
}

std::optional<P256Signature> p256_sign_deterministic(const SecretBytes& d, std::span<const std::uint8_t> message) {
  std::uint8_t digest[32];
  unsigned int len = 0;
  const EVP_MD* sha256 = sha256_digest();
  if (!sha256 || EVP_Digest(message.data(), message.size(), digest, &len, sha256, nullptr) != 1 || len != 32)
    return std::nullopt;
  return p256_sign_digest_deterministic(d, std::span<const std::uint8_t, 32>(digest, 32));
}

bool p256_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature) {
  if (public_key.size() != 65 || signature.size() != 64) return false;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(), public_key.size()))
    return false;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  const bool ok = md && EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey.get(), nullptr) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len), message.data(), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace kavro::crypto
