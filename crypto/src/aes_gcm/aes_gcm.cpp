/*
 * Wraps OpenSSL's EVP interface for AES-256-GCM sealing and opening. Both directions go through
 * start, which checks key and nonce lengths and returns an owned context, then add the AAD before
 * any text, as GCM requires. Sealing appends the 16-byte tag to the ciphertext; opening splits it
 * off, sets it as the expected tag and lets the final step judge authenticity.
 */
#include "kavro/crypto/aes_gcm.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace kavro::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// An empty span's data() may be null, and OpenSSL's update call is given this one-byte dummy
// instead.
const unsigned char* ptr_or_empty(std::span<const std::uint8_t> s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

// Starts a cipher context for one direction with the key and nonce set.
Result<CipherCtx, std::string> start(const SecretBytes& key, std::span<const std::uint8_t> nonce, bool encrypt) {
  if (key.size() != kAesGcmKeyBytes) return make_err(std::string("key must be 32 bytes"));
  if (nonce.size() != kAesGcmNonceBytes) return make_err(std::string("nonce must be 12 bytes"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.expose().data(), nonce.data(),
                                encrypt ? 1 : 0) != 1) {
    return make_err(std::string("cipher initialisation failed"));
  }
  return ctx;
}

bool add_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
  if (aad.empty()) return true;
  // OpenSSL takes the length as int, so a longer AAD is refused rather than truncated by the cast.
  if (aad.size() > INT_MAX) return false;
  int len = 0;
  return EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> aes256_gcm_seal(const SecretBytes& key,
                                                               std::span<const std::uint8_t> nonce,
                                                               std::span<const std::uint8_t> plaintext,
                                                               std::span<const std::uint8_t> aad) {
  auto ctx = start(key, nonce, true);
  if (!ctx) return make_err(ctx.error());
  // The plaintext length is cast to int below, so it is held under INT_MAX with some margin.
  if (plaintext.size() > INT_MAX - 32 || !add_aad(ctx->get(), aad)) return make_err(std::string("input too long"));
  std::vector<std::uint8_t> out(plaintext.size() + kAesGcmTagBytes);
  int len = 0;
  int total = 0;
  if (EVP_CipherUpdate(ctx->get(), out.data(), &len, ptr_or_empty(plaintext), static_cast<int>(plaintext.size())) != 1)
    return make_err(std::string("encryption failed"));
  total = len;
  if (EVP_CipherFinal_ex(ctx->get(), out.data() + total, &len) != 1) return make_err(std::string("encryption failed"));
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes), out.data() + total) != 1)
    return make_err(std::string("encryption failed"));
  // Trims to the lengths OpenSSL reported: a 10-byte plaintext gives 10 ciphertext bytes, 0 from
  // the final call, and 26 bytes in all.
  out.resize(static_cast<std::size_t>(total) + kAesGcmTagBytes);
  return out;
}

Result<SecretBytes, std::string> aes256_gcm_open(const SecretBytes& key, std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> aad) {
  // A shorter input cannot hold a tag; exactly 16 bytes means an empty ciphertext.
  if (sealed.size() < kAesGcmTagBytes) return make_err(std::string("ciphertext shorter than the tag"));
  auto ctx = start(key, nonce, false);
  if (!ctx) return make_err(ctx.error());
  const auto body = sealed.first(sealed.size() - kAesGcmTagBytes);
  const auto tag = sealed.last(kAesGcmTagBytes);
  if (body.size() > INT_MAX - 32 || !add_aad(ctx->get(), aad)) return make_err(std::string("input too long"));
  // The extra tag-sized room gives the final call space to write; only total + len bytes are
  // returned.
  SecretBytes plain(body.size() + kAesGcmTagBytes);
  int len = 0;
  if (EVP_CipherUpdate(ctx->get(), plain.expose_mut().data(), &len, ptr_or_empty(body), static_cast<int>(body.size())) != 1)
    return make_err(std::string("decryption failed"));
  const int total = len;
  // The expected tag must be set before EVP_CipherFinal_ex, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes),
                          const_cast<std::uint8_t*>(tag.data())) != 1)
    return make_err(std::string("decryption failed"));
  // A failing final call means the tag did not match; the decrypted bytes already in plain are
  // discarded with it.
  if (EVP_CipherFinal_ex(ctx->get(), plain.expose_mut().data() + total, &len) != 1)
    return make_err(std::string("authentication failed"));
  // SecretBytes cannot shrink in place; copy the exact length out and let `plain` wipe itself.
  return SecretBytes(plain.expose().first(static_cast<std::size_t>(total + len)));
}

}  // namespace kavro::crypto
