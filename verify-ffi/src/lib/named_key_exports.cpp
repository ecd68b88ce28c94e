// Named keys: 32-byte seeds that the host stores once under an identifier and then uses only
// by that identifier, as Ed25519 keys. The seeds stay inside the library.
#include "ffi_support.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/crypto/ed25519.hpp"
#include "named_key_storage.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {

// Both the length store demands of the caller and the length load_seed demands of a stored value,
// so every seed written by store passes load_seed's check.
constexpr std::size_t kSeedBytes = 32;
// Upper bound in UTF-8 bytes on an identifier, checked only by store; the other operations pass
// any UTF-8 identifier on to the storage.
constexpr std::size_t kMaxKeyIdBytes = 256;

// Log field that names a key by its identifier; no log line in this file carries seed bytes.
log::Field key_id_field(std::string_view key_id) { return {"key_id", log::str(key_id)}; }

// The identifier argument read up to its NUL; -1 (logged) when it is not UTF-8.
Result<std::string_view, int32_t> decode_key_id(std::string_view op, const char* key_id) {
  // The view borrows the caller's buffer, so it is valid only while the export call runs.
  const auto id = read_key_id(key_id);
  if (!id) {
    KLOG_ERROR(kTarget, "{}: invalid key_id string", op);
    return make_err(int32_t{InvalidArgument});
  }
  return *id;
}

// Loads a named key's seed for get-public and sign: a load failure of any kind is "key not
// found" (-5), a stored value of another length an internal error (-99).
Result<SecretBytes, int32_t> load_seed(const keyring::SecureBlobStorage& storage, std::string_view op,
                                       std::string_view key_id) {
  // The blob name is the identifier prefixed with "named.", the same mapping that store, has,
  // delete and list use.
  auto seed = storage.load(named_key_blob_name(key_id));
  if (!seed) {
    KLOG_ERROR(kTarget, "{}: key not found: {}", op, seed.error().to_string());
    return make_err(int32_t{NoKey});
  }
  // Separates a damaged entry from an absent one: a 31-byte value stored under "named.alpha" gives
  // -99, while no value at all gives -5.
  if (seed->size() != kSeedBytes) {
    KLOG_ERROR(kTarget, "{}: stored seed has wrong length: {}", op, seed->size());
    return make_err(int32_t{InternalError});
  }
  return std::move(seed).value();
}

}  // namespace

// Checks run in this order: attestation gate, null pointers, seed length, identifier encoding,
// identifier length, then storage. Each rejection before the storage step returns without touching
// the store.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_store_named_key(KavroVerifyHandle* handle, const char* key_id,
                                                                 const uint8_t* seed, size_t seed_len) {
  return guarded("kavro_verify_store_named_key", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_store_named_key called");
    if (refuse_during_attestation("store_named_key", GateText::Short)) return AttestationInProgress;
    if (!handle || !key_id || !seed) {
      KLOG_ERROR(kTarget, "store_named_key: null arguments");
      return InvalidArgument;
    }
    if (seed_len != kSeedBytes) {
      KLOG_ERROR(kTarget, "store_named_key: seed must be 32 bytes, got {}", seed_len);
      return InvalidArgument;
    }
    const auto id = decode_key_id("store_named_key", key_id);
    if (!id) return id.error();
    // Example: an empty identifier or one of 257 bytes is refused here with -1, while one of 256
    // bytes is accepted.
    if (id->empty() || id->size() > kMaxKeyIdBytes) {
      KLOG_ERROR(kTarget, "store_named_key: key_id length invalid");
      return InvalidArgument;
    }
    // The returned guard holds the handle's storage lock until this lambda returns, so the store
    // runs exclusive of any other named-key call on the same handle.
    auto storage = ensure_named_key_storage(*handle);
    if (!storage) return storage.error();
    const SecretBytes secret(std::span<const uint8_t>(seed, seed_len));
    // A storage failure becomes -99, and the log line carries only the storage error text.
    if (auto stored = held_storage(*storage).store(named_key_blob_name(*id), secret.expose()); !stored) {
      KLOG_ERROR(kTarget, "store_named_key: storage failed: {}", stored.error().to_string());
      return InternalError;
    }
    // hw_backed records whether the store reports hardware backing; it has no effect on the return
    // code.
    KLOG_EVENT(log::Level::Info, kTarget, "Named key stored successfully", key_id_field(*id),
               log::Field{"hw_backed", log::num(held_storage(*storage).is_hardware_backed())});
    return Success;
  });
}

// Derives the Ed25519 public key from the stored seed and hands it out through copy_out; the seed
// itself stays inside the library.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_named_key_public(KavroVerifyHandle* handle, const char* key_id,
                                                                      uint8_t** out, size_t* out_len) {
  return guarded("kavro_verify_get_named_key_public", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_get_named_key_public called");
    if (refuse_during_attestation("get_named_key_public", GateText::Short)) return AttestationInProgress;
    if (!handle || !key_id || !out || !out_len) {
      KLOG_ERROR(kTarget, "get_named_key_public: null arguments");
      return InvalidArgument;
    }
    const auto id = decode_key_id("get_named_key_public", key_id);
    if (!id) return id.error();
    auto storage = ensure_named_key_storage(*handle);
    if (!storage) return storage.error();
    // load_seed has already turned a missing blob into -5 and a value of the wrong length into -99
    // before any key derivation.
    auto seed = load_seed(held_storage(*storage), "get_named_key_public", *id);
    if (!seed) return seed.error();
    const auto pub = crypto::ed25519_public_key(*seed);
    if (!pub) {
      KLOG_ERROR(kTarget, "get_named_key_public: stored seed has wrong length: {}", seed->size());
      return InternalError;
    }
    if (!copy_out(*pub, out, out_len)) {
      KLOG_ERROR(kTarget, "get_named_key_public: malloc failed");
      return InternalError;
    }
    KLOG_EVENT(log::Level::Debug, kTarget, "Named key public key returned", key_id_field(*id));
    return Success;
  });
}

// Signs data_len bytes at data with the named seed and hands the Ed25519 signature out through
// copy_out. The key lookup is the same as in get_named_key_public, so an absent key gives -5.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_sign_with_named_key(KavroVerifyHandle* handle, const char* key_id,
                                                                     const uint8_t* data, size_t data_len,
                                                                     uint8_t** out, size_t* out_len) {
  return guarded("kavro_verify_sign_with_named_key", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_sign_with_named_key called");
    if (refuse_during_attestation("sign_with_named_key", GateText::Short)) return AttestationInProgress;
    // data must be non-null even when data_len is 0; a zero length then signs the empty message.
    if (!handle || !key_id || !data || !out || !out_len) {
      KLOG_ERROR(kTarget, "sign_with_named_key: null arguments");
      return InvalidArgument;
    }
    const auto id = decode_key_id("sign_with_named_key", key_id);
    if (!id) return id.error();
    auto storage = ensure_named_key_storage(*handle);
    if (!storage) return storage.error();
    auto seed = load_seed(held_storage(*storage), "sign_with_named_key", *id);
    if (!seed) return seed.error();
    const auto sig = crypto::ed25519_sign(*seed, std::span<const uint8_t>(data, data_len));
    if (!sig) {
      KLOG_ERROR(kTarget, "sign_with_named_key: stored seed has wrong length: {}", seed->size());
      return InternalError;
    }
    if (!copy_out(*sig, out, out_len)) {
      KLOG_ERROR(kTarget, "sign_with_named_key: malloc failed");
      return InternalError;
    }
    // Only the message length is logged, never the message or the signature.
    KLOG_EVENT(log::Level::Debug, kTarget, "Named key signed successfully", key_id_field(*id),
               log::Field{"data_len", log::num(data_len)});
    return Success;
  });
}

// The result is a truth value: 1 when a blob exists under the identifier and 0 when none does.
// Other outcomes return the error codes the other exports use.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_has_named_key(KavroVerifyHandle* handle, const char* key_id) {
  return guarded("kavro_verify_has_named_key", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_has_named_key called");
    if (refuse_during_attestation("has_named_key", GateText::Short)) return AttestationInProgress;
    if (!handle || !key_id) {
      KLOG_ERROR(kTarget, "has_named_key: null arguments");
      return InvalidArgument;
    }
    const auto id = decode_key_id("has_named_key", key_id);
    if (!id) return id.error();
    auto storage = ensure_named_key_storage(*handle);
    if (!storage) return storage.error();
    // Only existence is checked, so a stored value of the wrong length still counts as present
    // here, although get-public and sign report -99 for it.
    if (held_storage(*storage).exists(named_key_blob_name(*id))) {
      KLOG_EVENT(log::Level::Debug, kTarget, "Named key exists", key_id_field(*id));
      return 1;
    }
    KLOG_EVENT(log::Level::Debug, kTarget, "Named key not found", key_id_field(*id));
    return 0;
  });
}

// Removes the blob under the identifier; the identifier is checked for UTF-8 only, not for length.
// Any failure delete_blob reports becomes -99.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_delete_named_key(KavroVerifyHandle* handle, const char* key_id) {
  return guarded("kavro_verify_delete_named_key", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_delete_named_key called");
    if (refuse_during_attestation("delete_named_key", GateText::Short)) return AttestationInProgress;
    if (!handle || !key_id) {
      KLOG_ERROR(kTarget, "delete_named_key: null arguments");
      return InvalidArgument;
    }
    const auto id = decode_key_id("delete_named_key", key_id);
    if (!id) return id.error();
    auto storage = ensure_named_key_storage(*handle);
    if (!storage) return storage.error();
    if (auto removed = held_storage(*storage).delete_blob(named_key_blob_name(*id)); !removed) {
      KLOG_ERROR(kTarget, "delete_named_key: delete failed: {}", removed.error().to_string());
      return InternalError;
    }
    KLOG_EVENT(log::Level::Info, kTarget, "Named key deleted", key_id_field(*id));
    return Success;
  });
}

// Writes a JSON array of the stored identifiers to *out as a C string produced by copy_c_string.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_list_named_keys(KavroVerifyHandle* handle, char** out) {
  return guarded("kavro_verify_list_named_keys", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_list_named_keys called");
    if (refuse_during_attestation("list_named_keys", GateText::Short)) return AttestationInProgress;
    if (!handle || !out) {
      KLOG_ERROR(kTarget, "list_named_keys: null arguments");
      return InvalidArgument;
    }
    auto storage = ensure_named_key_storage(*handle);
    if (!storage) return storage.error();
    auto names = held_storage(*storage).list_keys();
    if (!names) {
      KLOG_ERROR(kTarget, "list_named_keys: list failed: {}", names.error().to_string());
      return InternalError;
    }
    // Only names under the named-key prefix are identifiers; other users of the storage (the
    // self-test's key) are never listed.
    std::string json = "[";
    // Counts only the prefixed names, and drives both comma placement and the debug line.
    std::size_t count = 0;
    for (const auto& name : *names) {
      if (name.compare(0, kNamedKeyPrefix.size(), kNamedKeyPrefix) != 0) continue;
      // A comma goes before every entry but the first: blobs "named.alpha" and "named.beta" give
      // ["alpha","beta"], and no matching blobs give [].
      if (count++ > 0) json += ',';
      // The identifier is the blob name with the prefix cut off, appended as a JSON string.
      append_json_string(json, std::string_view(name).substr(kNamedKeyPrefix.size()));
    }
    json += ']';
    KLOG_DEBUG(kTarget, "Found {} named keys", count);
    // *out is set only after the copy succeeds, so a failed allocation leaves it as the caller
    // passed it.
    char* text = copy_c_string(json);
    if (!text) {
      KLOG_ERROR(kTarget, "list_named_keys: malloc failed");
      return InternalError;
    }
    *out = text;
    return Success;
  });
}
