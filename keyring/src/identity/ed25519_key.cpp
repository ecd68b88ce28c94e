/*
 * Builds an Ed25519 key from a 32-byte seed through OpenSSL and signs with it. from_seed keeps a
 * copy of the seed, derives the public key once, and holds the built OpenSSL key that every later
 * sign call reuses. The fingerprint is the hex of the first four public-key bytes.
 */
#include "kavro/keyring/ed25519_key.hpp"

#include <openssl/evp.h>

#include "kavro/common/hex.hpp"

namespace kavro::keyring {
namespace {

// Deleter that frees the digest context on every return path of sign.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

}  // namespace

void Ed25519Key::BuiltKeyFree::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

// Returns nullopt when the seed has the wrong length, when OpenSSL cannot build the key, or when
// the derived public key is not exactly the size of public_key.
std::optional<Ed25519Key> Ed25519Key::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != crypto::kEd25519SeedBytes) return std::nullopt;
  Ed25519Key key{SecretBytes(seed), {}, nullptr};
  key.built.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key.built) return std::nullopt;
  // len goes in as the buffer size and comes back as the number of bytes written. Any other value
  // means the key is not of the expected shape.
  std::size_t len = key.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.built.get(), key.public_key.data(), &len) != 1 || len != key.public_key.size())
    return std::nullopt;
  return key;
}

Result<crypto::Ed25519Signature, KeyringError> Ed25519Key::sign(std::span<const std::uint8_t> data) const {
  // Only an allocation failure inside OpenSSL makes any of these fail.
  const auto failed = [] { return make_err(KeyringError::signing_failed("Ed25519 signing failed")); };
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!built || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, built.get()) != 1) return failed();
  static const unsigned char kEmpty = 0;  // OpenSSL wants a non-null pointer even for no data
  crypto::Ed25519Signature sig{};
  // Ed25519 signs the whole message in one call, with no separate update step. The returned length
  // must equal the full signature size.
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.empty() ? &kEmpty : data.data(), data.size()) != 1 ||
      len != sig.size())
    return failed();
  return sig;
}

// Four bytes give eight hex characters, so two different keys can share a fingerprint.
std::string Ed25519Key::fingerprint() const { return to_hex(std::span(public_key).first(4)); }

}  // namespace kavro::keyring
