// Ed25519 signing and verification through OpenSSL's raw-key, one-shot interface.
#include "kavro/crypto/ed25519.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

namespace kavro::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL wants a non-null pointer even for an empty message.
const unsigned char* data_or_empty(std::span<const std::uint8_t> bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

PkeyPtr private_key_from_seed(const SecretBytes& seed) {
  if (seed.size() != kEd25519SeedBytes) return nullptr;
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.expose().data(), seed.size()));
}

SignatureError undecodable_key() {
  return {SignatureError::Kind::InvalidPublicKey, "signature error: Cannot decompress Edwards point"};
}

}  // namespace

std::optional<Ed25519PublicKey> ed25519_public_key(const SecretBytes& seed) {
  PkeyPtr key = private_key_from_seed(seed);
  if (!key) return std::nullopt;
  Ed25519PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::optional<Ed25519Signature> ed25519_sign(const SecretBytes& seed, std::span<const std::uint8_t> message) {
  PkeyPtr key = private_key_from_seed(seed);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return std::nullopt;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data_or_empty(message), message.size()) != 1 ||
      len != sig.size()) {
    return std::nullopt;
  }
  return sig;
}

Result<bool, SignatureError> ed25519_verify(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t> message,
                                            std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeyBytes) {
    return make_err(SignatureError{SignatureError::Kind::InvalidPublicKey,
                                   fmt::format("Ed25519 public key must be 32 bytes, got {}", public_key.size())});
  }
  // The key is judged before the signature's length, so a bad key wins over a bad length.
  if (signature.size() != kEd25519SignatureBytes) {
    if (!ed25519_point_decompresses(public_key)) return make_err(undecodable_key());
    return make_err(SignatureError{SignatureError::Kind::InvalidSignature,
                                   fmt::format("Ed25519 signature must be 64 bytes, got {}", signature.size())});
  }

  // OpenSSL's equation is the cofactorless one with the s < L test and a byte comparison of
  // the recomputed R, which is exactly the rule wanted; it only lacks the key classification.
  bool verified = false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1) {
    verified = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_or_empty(message),
                                message.size()) == 1;
  }
  if (verified) return true;
  if (!ed25519_point_decompresses(public_key)) return make_err(undecodable_key());
  return false;
}

}  // namespace kavro::crypto
