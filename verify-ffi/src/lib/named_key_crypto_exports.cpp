// Encryption, decryption and key derivation under a named key's seed. These check their
// arguments before the attestation gate, unlike the other named-key operations.
#include "ffi_support.hpp"
#include "kavro/crypto/sealed_message.hpp"
#include "named_key_crypto.hpp"
#include "named_key_storage.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {

// An AAD (or info) counts only when its pointer is set and its length is not 0.
std::span<const uint8_t> optional_bytes(const uint8_t* p, size_t len) {
  // A null pointer and a zero length both give an empty span, so each means "none"; the host must
  // pass the same AAD to encrypt and decrypt.
  return p && len > 0 ? std::span<const uint8_t>(p, len) : std::span<const uint8_t>();
}

// Decodes the identifier, opens the storage and loads the seed; the storage lock stays held in
// `guard` until the caller is done.
struct LoadedSeed {
  // Holds the storage lock; it is released when the LoadedSeed is destroyed at the end of the
  // export.
  NamedKeyStorageSlot::Guard guard;
  SecretBytes seed;
  // Used both to name the stored blob and as the HKDF info of the AES key.
  std::string_view key_id;
};
// Steps run in this order: decode the identifier, lock and open storage, load the blob, check its
// length. Bad UTF-8 gives InvalidArgument, a storage error passes through unchanged, a missing
// blob gives NoKey and a wrong size gives InternalError.
Result<LoadedSeed, int32_t> load_named_seed(KavroVerifyHandle& handle, std::string_view op, const char* key_id) {
  const auto id = read_key_id(key_id);
  if (!id) {
    KLOG_ERROR(kTarget, "{}: invalid key_id UTF-8", op);
    return make_err(int32_t{InvalidArgument});
  }
  auto guard = ensure_named_key_storage(handle);
  if (!guard) return make_err(guard.error());
  auto seed = held_storage(*guard).load(named_key_blob_name(*id));
  if (!seed) {
    KLOG_ERROR(kTarget, "{}: key not found: {}", op, seed.error().to_string());
    return make_err(int32_t{NoKey});
  }
  // Only a 32-byte seed is used; any other size is an internal error, not a missing key.
  if (seed->size() != 32) {
    KLOG_ERROR(kTarget, "{}: invalid seed length", op);
    return make_err(int32_t{InternalError});
  }
  // The guard moves into the result, so the lock stays held while the caller derives keys and
  // seals.
  return LoadedSeed{std::move(guard).value(), std::move(seed).value(), *id};
}

}  // namespace

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_encrypt_with_named_key(KavroVerifyHandle* handle, const char* key_id,
                                                                        const uint8_t* plaintext, size_t plaintext_len,
                                                                        const uint8_t* aad, size_t aad_len,
                                                                        uint8_t** out, size_t* out_len) {
  return guarded("kavro_verify_encrypt_with_named_key", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_encrypt_with_named_key called");
    // plaintext must be non-null even when plaintext_len is 0.
    if (!handle || !key_id || !plaintext || !out || !out_len) {
      KLOG_ERROR(kTarget, "encrypt_with_named_key: invalid arguments");
      return InvalidArgument;
    }
    if (refuse_during_attestation("encrypt_with_named_key", GateText::Short)) return AttestationInProgress;
    auto loaded = load_named_seed(*handle, "encrypt_with_named_key", key_id);
    if (!loaded) return loaded.error();
    // The key_id is the info, so each named key's seed yields an AES key bound to its own name.
    const auto key = derive_aes_key_from_seed(loaded->seed, as_bytes(loaded->key_id));
    if (!key) {
      KLOG_ERROR(kTarget, "encrypt_with_named_key: encryption failed: {}", "key derivation failed");
      return InternalError;
    }
    auto sealed = crypto::seal_message(*key, std::span<const uint8_t>(plaintext, plaintext_len),
                                       optional_bytes(aad, aad_len));
    if (!sealed) {
      KLOG_ERROR(kTarget, "encrypt_with_named_key: encryption failed: {}", sealed.error());
      return InternalError;
    }
    if (!copy_out(*sealed, out, out_len)) {
      KLOG_ERROR(kTarget, "encrypt_with_named_key: malloc failed");
      return InternalError;
    }
    KLOG_DEBUG(kTarget, "encrypt_with_named_key: encrypted {} bytes -> {} bytes", plaintext_len, sealed->size());
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_decrypt_with_named_key(KavroVerifyHandle* handle, const char* key_id,
                                                                        const uint8_t* ciphertext,
                                                                        size_t ciphertext_len, const uint8_t* aad,
                                                                        size_t aad_len, uint8_t** out,
                                                                        size_t* out_len) {
  return guarded("kavro_verify_decrypt_with_named_key", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_decrypt_with_named_key called");
    if (!handle || !key_id || !ciphertext || !out || !out_len) {
      KLOG_ERROR(kTarget, "decrypt_with_named_key: invalid arguments");
      return InvalidArgument;
    }
    // The length is checked before the gate and the storage, so an input too short to hold the
    // sealed overhead never touches the key.
    if (ciphertext_len < crypto::kSealedOverhead) {
      KLOG_ERROR(kTarget, "decrypt_with_named_key: ciphertext too short");
      return InvalidArgument;
    }
    if (refuse_during_attestation("decrypt_with_named_key", GateText::Short)) return AttestationInProgress;
    auto loaded = load_named_seed(*handle, "decrypt_with_named_key", key_id);
    if (!loaded) return loaded.error();
    const auto key = derive_aes_key_from_seed(loaded->seed, as_bytes(loaded->key_id));
    if (!key) {
      KLOG_ERROR(kTarget, "decrypt_with_named_key: decryption failed: {}", "key derivation failed");
      // Here a derivation failure returns DecryptionFailed, while the same failure in encryption
      // returns InternalError.
      return DecryptionFailed;
    }
    auto plain = crypto::open_message(*key, std::span<const uint8_t>(ciphertext, ciphertext_len),
                                      optional_bytes(aad, aad_len));
    if (!plain) {
      KLOG_ERROR(kTarget, "decrypt_with_named_key: decryption failed: {}", plain.error());
      // A wrong key, a different AAD or altered ciphertext all end up as DecryptionFailed.
      return DecryptionFailed;
    }
    if (!copy_out(plain->expose(), out, out_len)) {
      KLOG_ERROR(kTarget, "decrypt_with_named_key: malloc failed");
      return InternalError;
    }
    KLOG_DEBUG(kTarget, "decrypt_with_named_key: decrypted {} bytes -> {} bytes", ciphertext_len, plain->size());
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_derive_symmetric_key(KavroVerifyHandle* handle, const char* key_id,
                                                                      const uint8_t* info, size_t info_len,
                                                                      size_t key_length, uint8_t** out,
                                                                      size_t* out_len) {
  return guarded("kavro_verify_derive_symmetric_key", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_derive_symmetric_key called");
    if (!handle || !key_id || !out || !out_len) {
      KLOG_ERROR(kTarget, "derive_symmetric_key: invalid arguments");
      return InvalidArgument;
    }
    // Only 16, 32 or 64 bytes are accepted; any other length is refused before the gate is
    // checked.
    if (key_length != 16 && key_length != 32 && key_length != 64) {
      KLOG_ERROR(kTarget, "derive_symmetric_key: invalid key_length {}, must be 16, 32, or 64", key_length);
      return InvalidArgument;
    }
    if (refuse_during_attestation("derive_symmetric_key", GateText::Short)) return AttestationInProgress;
    auto loaded = load_named_seed(*handle, "derive_symmetric_key", key_id);
    if (!loaded) return loaded.error();
    // With no info the key_id is used, so a 32-byte request gives exactly the AES key that this
    // named key seals with.
    const auto caller_info = optional_bytes(info, info_len);
    const auto derived = derive_named_key_encryption_key(
        loaded->seed.expose(), caller_info.empty() ? as_bytes(loaded->key_id) : caller_info, key_length);
    if (!derived) {
      KLOG_ERROR(kTarget, "derive_symmetric_key: key derivation failed");
      return InternalError;
    }
    if (!copy_out(derived->expose(), out, out_len)) {
      KLOG_ERROR(kTarget, "derive_symmetric_key: malloc failed");
      return InternalError;
    }
    KLOG_DEBUG(kTarget, "derive_symmetric_key: derived {} byte key for '{}'", key_length, loaded->key_id);
    return Success;
  });
}
