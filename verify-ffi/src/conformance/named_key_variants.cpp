/*
 * Implements the named-key operations that the conformance suite calls. Each public function hands
 * a lambda to with_storage, which holds the handle's storage lock for the lambda's whole run.
 * with_storage turns a poisoned lock into InternalError and absent storage into NoKey.
 * named_key_exists and named_key_sign address any blob name, while derive, encrypt and decrypt
 * always load kTestKey. Encryption and decryption both derive the same 32-byte key from the test
 * seed through test_key_aes_key, so a sealed message opens only while the stored seed is
 * unchanged.
 */
#include "kavro/common/hex.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "kavro/crypto/sealed_message.hpp"
#include "conformance.hpp"
#include "lib/ffi_support.hpp"
#include "lib/named_key_storage.hpp"
#include "lib/named_key_crypto.hpp"

namespace kavro::ffi::conformance {
namespace {

// HKDF salt of the self-test's derivations (not the named-key salt: these keys must never
// coincide with a host's derived keys).
constexpr std::string_view kDerivationLabel = "LEMUR-fancy-oar-glider-z5";
// Info string passed to derive_named_key_encryption_key; encrypt and decrypt must pass the same
// string to reach the same AES key.
constexpr std::string_view kEncryptionInfo = "aes-gcm-key";

// Runs `fn` on the storage under the handle's lock, or gives -99 / -5.
template <class F>
auto with_storage(KavroVerifyHandle& handle, F&& fn) -> decltype(fn(std::declval<keyring::SecureBlobStorage&>())) {
  // The guard keeps the lock until with_storage returns, which is after fn has finished with the
  // storage.
  auto guard = handle.named_key_storage.lock();
  if (!guard) return make_err(std::int32_t{InternalError});
  // The lock was taken but the handle holds no storage yet, which gives NoKey rather than a
  // locking error.
  if (!**guard) return make_err(std::int32_t{NoKey});
  return fn(held_storage(*guard));
}

Result<SecretBytes, std::int32_t> load_test_key(keyring::SecureBlobStorage& storage) {
  auto bytes = storage.load(kTestKey);
  // Any load failure, including an absent blob, becomes NoKey.
  if (!bytes) return make_err(std::int32_t{NoKey});
  return std::move(bytes).value();
}

Result<SecretBytes, std::int32_t> test_key_aes_key(keyring::SecureBlobStorage& storage) {
  auto loaded = load_test_key(storage);
  // The Result type is the same, so the NoKey error passes through unchanged.
  if (!loaded) return loaded;
  auto key = derive_named_key_encryption_key(loaded->expose(), as_bytes(kEncryptionInfo), 32);
  if (!key) return make_err(std::int32_t{InternalError});
  return std::move(*key);
}

}  // namespace

Result<bool, std::int32_t> named_key_exists(KavroVerifyHandle& handle, std::string_view blob_name) {
  return with_storage(handle, [&](keyring::SecureBlobStorage& s) -> Result<bool, std::int32_t> {
    return s.exists(blob_name);
  });
}

Result<crypto::Ed25519Signature, std::int32_t> named_key_sign(KavroVerifyHandle& handle, std::string_view blob_name,
                                                              std::span<const std::uint8_t> data) {
  return with_storage(handle, [&](keyring::SecureBlobStorage& s) -> Result<crypto::Ed25519Signature, std::int32_t> {
    auto seed = s.load(blob_name);
    if (!seed) return make_err(std::int32_t{NoKey});
    // Ed25519 seeds are 32 bytes; any other size is rejected as InvalidArgument before signing is
    // tried.
    if (seed->size() != 32) return make_err(std::int32_t{InvalidArgument});
    auto sig = crypto::ed25519_sign(*seed, data);
    if (!sig) return make_err(std::int32_t{InternalError});
    return *sig;
  });
}

Result<SecretBytes, std::int32_t> named_key_derive(KavroVerifyHandle& handle, std::span<const std::uint8_t> context) {
  return with_storage(handle, [&](keyring::SecureBlobStorage& s) -> Result<SecretBytes, std::int32_t> {
    auto loaded = load_test_key(s);
    if (!loaded) return loaded;
    // The label is the salt and the caller's context is the info. Equal contexts therefore give
    // equal keys and different contexts give different keys, which the suite's two derivation
    // tests check.
    auto key = crypto::hkdf_sha256(as_bytes(kDerivationLabel), loaded->expose(), context, 32);
    if (!key) return make_err(std::int32_t{InternalError});
    return std::move(*key);
  });
}

Result<std::vector<std::uint8_t>, std::int32_t> named_key_encrypt(KavroVerifyHandle& handle,
                                                                  std::span<const std::uint8_t> plaintext,
                                                                  std::span<const std::uint8_t> aad) {
  return with_storage(handle, [&](keyring::SecureBlobStorage& s) -> Result<std::vector<std::uint8_t>, std::int32_t> {
    auto key = test_key_aes_key(s);
    // The error is re-wrapped because the success type differs from that of test_key_aes_key.
    if (!key) return make_err(key.error());
    auto sealed = crypto::seal_message(*key, plaintext, aad);
    if (!sealed) return make_err(std::int32_t{InternalError});
    return std::move(sealed).value();
  });
}

Result<SecretBytes, std::int32_t> named_key_decrypt(KavroVerifyHandle& handle, std::span<const std::uint8_t> sealed,
                                                    std::span<const std::uint8_t> aad) {
  // Checked before the lock is taken, so a too-short input gives InvalidArgument even when no
  // storage exists.
  if (sealed.size() < crypto::kSealedOverhead) return make_err(std::int32_t{InvalidArgument});
  return with_storage(handle, [&](keyring::SecureBlobStorage& s) -> Result<SecretBytes, std::int32_t> {
    auto key = test_key_aes_key(s);
    if (!key) return key;
    auto plain = crypto::open_message(*key, sealed, aad);
    // Every open failure, such as a wrong AAD, maps to DecryptionFailed.
    if (!plain) return make_err(std::int32_t{DecryptionFailed});
    return std::move(plain).value();
  });
}

}  // namespace kavro::ffi::conformance
