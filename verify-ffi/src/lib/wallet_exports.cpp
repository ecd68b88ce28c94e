// The agent's EVM wallet: a secp256k1 key derived from the wallet seed kept beside the agent
// identity key, recomputed for every call and never stored; and three helpers that work on the
// caller's data alone.
#include <array>

#include "ffi_support.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/crypto/keccak.hpp"
#include "kavro/crypto/secp256k1.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {

// The length of every hash input and of each EIP-712 half. It is also the fixed extent of the
// spans passed to the signing and recovery calls.
constexpr std::size_t kHashBytes = 32;
// The length of an uncompressed secp256k1 public key: one prefix byte followed by two 32-byte
// coordinates.
constexpr std::size_t kPublicKeyBytes = 65;
// The length of a recoverable signature: 64 signature bytes plus the recovery byte at index 64,
// the byte that sign_evm_transaction adjusts.
constexpr std::size_t kSignatureBytes = 65;
// Legacy EVM convention for v in transaction signatures (before EIP-155).
constexpr std::uint8_t kLegacyRecoveryOffset = 27;

// The wallet key of the handle's identity, or the code to return (logged).
Result<crypto::EvmSigningKey, int32_t> wallet_key(KavroVerifyHandle& handle, std::string_view op) {
  // Every wallet call fetches the seed from ed25519_signer and derives the key again; nothing is
  // kept between calls. A failure in either step maps to RequestFailed.
  const auto seed = handle.ed25519_signer.get_wallet_seed();
  if (!seed) {
    KLOG_ERROR(kTarget, "{}: failed to get wallet seed", op);
    return make_err(int32_t{RequestFailed});
  }
  auto key = crypto::derive_evm_signing_key(*seed);
  if (!key) {
    KLOG_ERROR(kTarget, "{}: failed to derive wallet key", op);
    return make_err(int32_t{RequestFailed});
  }
  return std::move(*key);
}

// An error from wallet_key passes through unchanged because it is already logged there. Only a
// failure of evm_public_key is logged here, with the same message as a derivation failure.
Result<crypto::Secp256k1PublicKey, int32_t> wallet_public_key(KavroVerifyHandle& handle, std::string_view op) {
  auto key = wallet_key(handle, op);
  if (!key) return make_err(key.error());
  auto public_key = crypto::evm_public_key(*key);
  if (!public_key) {
    KLOG_ERROR(kTarget, "{}: failed to derive wallet key", op);
    return make_err(int32_t{RequestFailed});
  }
  return *public_key;
}

// Wraps a raw pointer as a fixed-extent span without checking its length. Callers must first
// confirm that the length is exactly kHashBytes.
std::span<const uint8_t, kHashBytes> hash_span(const uint8_t* p) { return std::span<const uint8_t, kHashBytes>(p, kHashBytes); }
// Like hash_span, this trusts the caller to have already checked the length, here against
// kPublicKeyBytes.
std::span<const uint8_t, kPublicKeyBytes> key_span(const uint8_t* p) {
  return std::span<const uint8_t, kPublicKeyBytes>(p, kPublicKeyBytes);
}

// Signs a 32-byte hash with the wallet key; v is the bare recovery id.
Result<crypto::RecoverableSignature, int32_t> sign_with_wallet(KavroVerifyHandle& handle, std::string_view op,
                                                              std::span<const uint8_t, kHashBytes> hash) {
  // Derives the key afresh for this one signature. An error from wallet_key is already logged and
  // is returned as is.
  auto key = wallet_key(handle, op);
  if (!key) return make_err(key.error());
  auto sig = crypto::sign_secp256k1_prehash(*key, hash);
  if (!sig) {
    KLOG_ERROR(kTarget, "{}: signing failed", op);
    return make_err(int32_t{RequestFailed});
  }
  return *sig;
}

}  // namespace

// The attestation gate is checked before the arguments. While attestation is in progress, even a
// call with null pointers gets AttestationInProgress.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_derive_secp256k1_pubkey(KavroVerifyHandle* handle, uint8_t** out,
                                                                         size_t* out_len) {
  return guarded("kavro_verify_derive_secp256k1_pubkey", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_derive_secp256k1_pubkey called");
    if (refuse_during_attestation("derive_secp256k1_pubkey", GateText::Short)) return AttestationInProgress;
    if (!handle || !out || !out_len) {
      KLOG_ERROR(kTarget, "derive_secp256k1_pubkey: invalid arguments");
      return InvalidArgument;
    }
    auto public_key = wallet_public_key(*handle, "derive_secp256k1_pubkey");
    if (!public_key) return public_key.error();
    // The raw public key bytes are copied into a buffer for the caller. A failed copy returns
    // InternalError.
    if (!copy_out(*public_key, out, out_len)) return InternalError;
    KLOG_DEBUG(kTarget, "secp256k1 public key derived ({} bytes)", public_key->size());
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_wallet_info(KavroVerifyHandle* handle, uint8_t** out,
                                                                 size_t* out_len) {
  // Like the other wallet-key exports, this needs the handle and passes the attestation gate
  // before checking arguments.
  return guarded("kavro_verify_get_wallet_info", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_get_wallet_info called");
    if (refuse_during_attestation("get_wallet_info", GateText::Short)) return AttestationInProgress;
    if (!handle || !out || !out_len) {
      KLOG_ERROR(kTarget, "get_wallet_info: invalid arguments");
      return InvalidArgument;
    }
    auto public_key = wallet_public_key(*handle, "get_wallet_info");
    if (!public_key) return public_key.error();
    // The checksummed address and the hex public key both come from the same freshly derived key,
    // so they always describe one key.
    const std::string address = crypto::evm_address_checksummed(*public_key);
    // The text names one HKDF over the identity seed; the key is in fact HKDF over the wallet
    // seed, itself HKDF over the identity seed with the same labels. Wallets rely on both as
    // they are.
    const std::string derivation =
        fmt::format("HKDF-SHA256(ed25519_seed, '{}', '{}')", crypto::kEvmKeySalt, crypto::kEvmKeyInfo);
    // The JSON is assembled by hand with three fields in fixed order, and append_json_string
    // handles the quoting. Unlike the checksummed-address export, no terminating NUL is added.
    std::string json = "{\"derivation_path\":";
    append_json_string(json, derivation);
    json += ",\"evm_address\":";
    append_json_string(json, address);
    json += ",\"secp256k1_public_key\":";
    append_json_string(json, to_hex(*public_key));
    json += '}';
    if (!copy_out(as_bytes(json), out, out_len)) return InternalError;
    KLOG_INFO(kTarget, "Wallet info: {}", address);
    return Success;
  });
}

// Returns the signature with the recovery byte as produced. For the same hash,
// sign_evm_transaction therefore returns a last byte 27 higher.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_sign_secp256k1(KavroVerifyHandle* handle, const uint8_t* hash,
                                                                size_t hash_len, uint8_t** out, size_t* out_len) {
  return guarded("kavro_verify_sign_secp256k1", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_sign_secp256k1 called (hash_len={})", hash_len);
    if (refuse_during_attestation("sign_secp256k1", GateText::Short)) return AttestationInProgress;
    if (!handle || !hash || !out || !out_len) {
      KLOG_ERROR(kTarget, "sign_secp256k1: invalid arguments");
      return InvalidArgument;
    }
    // The length is checked before hash_span, which relies on this check.
    if (hash_len != kHashBytes) {
      KLOG_ERROR(kTarget, "sign_secp256k1: hash must be 32 bytes, got {}", hash_len);
      return InvalidArgument;
    }
    auto sig = sign_with_wallet(*handle, "sign_secp256k1", hash_span(hash));
    if (!sig) return sig.error();
    if (!copy_out(*sig, out, out_len)) return InternalError;
    KLOG_DEBUG(kTarget, "secp256k1 signature generated ({} bytes)", sig->size());
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_sign_evm_transaction(KavroVerifyHandle* handle, const uint8_t* hash,
                                                                      size_t hash_len, uint64_t chain_id,
                                                                      uint8_t** out, size_t* out_len) {
  // Apart from the final adjustment of byte 64, this follows the same gate, argument checks and
  // signing path as sign_secp256k1.
  return guarded("kavro_verify_sign_evm_transaction", [&]() -> int32_t {
    // chain_id is only logged: v stays 27 + recovery id, as callers of this export expect.
    KLOG_DEBUG(kTarget, "kavro_verify_sign_evm_transaction called (chain_id={})", chain_id);
    if (refuse_during_attestation("sign_evm_transaction", GateText::Short)) return AttestationInProgress;
    if (!handle || !hash || !out || !out_len) {
      KLOG_ERROR(kTarget, "sign_evm_transaction: invalid arguments");
      return InvalidArgument;
    }
    if (hash_len != kHashBytes) {
      KLOG_ERROR(kTarget, "sign_evm_transaction: hash must be 32 bytes, got {}", hash_len);
      return InvalidArgument;
    }
    // Signs the hash as given, without hashing it again. The recovery byte is then shifted by
    // kLegacyRecoveryOffset, so a recovery id of 1 becomes 28.
    auto sig = sign_with_wallet(*handle, "sign_evm_transaction", hash_span(hash));
    if (!sig) return sig.error();
    (*sig)[64] = static_cast<uint8_t>((*sig)[64] + kLegacyRecoveryOffset);
    if (!copy_out(*sig, out, out_len)) return InternalError;
    KLOG_DEBUG(kTarget, "EVM transaction signature generated ({} bytes)", sig->size());
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_sign_typed_data(KavroVerifyHandle* handle, const uint8_t* domain_hash,
                                                                 size_t domain_hash_len, const uint8_t* message_hash,
                                                                 size_t message_hash_len, uint8_t** out,
                                                                 size_t* out_len) {
  // Takes the two EIP-712 hashes already computed by the caller. Only the final prefix-and-hash
  // step is done here.
  return guarded("kavro_verify_sign_typed_data", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_sign_typed_data called");
    if (refuse_during_attestation("sign_typed_data", GateText::Short)) return AttestationInProgress;
    if (!handle || !domain_hash || !message_hash || !out || !out_len) {
      KLOG_ERROR(kTarget, "sign_typed_data: invalid arguments");
      return InvalidArgument;
    }
    // Both hashes must be exactly 32 bytes. Either mismatch is rejected before anything is copied
    // into the 66-byte buffer.
    if (domain_hash_len != kHashBytes) {
      KLOG_ERROR(kTarget, "sign_typed_data: domain hash must be 32 bytes, got {}", domain_hash_len);
      return InvalidArgument;
    }
    if (message_hash_len != kHashBytes) {
      KLOG_ERROR(kTarget, "sign_typed_data: message hash must be 32 bytes, got {}", message_hash_len);
      return InvalidArgument;
    }
    // EIP-712: keccak256(0x19 0x01 || domain separator || struct hash).
    std::array<uint8_t, 2 + 2 * kHashBytes> encoded{0x19, 0x01};
    // In the buffer, bytes 0–1 hold the prefix, bytes 2–33 the domain hash and bytes 34–65 the
    // message hash.
    std::copy(domain_hash, domain_hash + kHashBytes, encoded.begin() + 2);
    std::copy(message_hash, message_hash + kHashBytes, encoded.begin() + 2 + kHashBytes);
    const auto digest = crypto::keccak256(encoded);
    // The keccak digest is signed as the prehash. Unlike sign_evm_transaction, this signature's
    // recovery byte gets no 27 offset.
    auto sig = sign_with_wallet(*handle, "sign_typed_data", digest);
    if (!sig) return sig.error();
    if (!copy_out(*sig, out, out_len)) return InternalError;
    KLOG_DEBUG(kTarget, "EIP-712 typed data signature generated ({} bytes)", sig->size());
    return Success;
  });
}

// Needs no handle and skips the attestation gate, because it works on the caller's key alone.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_evm_address(const uint8_t* pubkey, size_t pubkey_len,
                                                                 uint8_t** out, size_t* out_len) {
  return guarded("kavro_verify_get_evm_address", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_get_evm_address called");
    if (!pubkey || !out || !out_len) {
      KLOG_ERROR(kTarget, "get_evm_address: invalid arguments");
      return InvalidArgument;
    }
    if (pubkey_len != kPublicKeyBytes) {
      KLOG_ERROR(kTarget, "get_evm_address: pubkey must be 65 bytes, got {}", pubkey_len);
      return InvalidArgument;
    }
    // Returns raw address bytes, not hex text. Any check that the key bytes describe a point on
    // the curve is left to evm_address.
    const auto address = crypto::evm_address(key_span(pubkey));
    if (!copy_out(address, out, out_len)) return InternalError;
    KLOG_DEBUG(kTarget, "EVM address derived ({} bytes)", address.size());
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_evm_address_checksummed(const uint8_t* pubkey, size_t pubkey_len,
                                                                             uint8_t** out, size_t* out_len) {
  return guarded("kavro_verify_get_evm_address_checksummed", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_get_evm_address_checksummed called");
    if (!pubkey || !out || !out_len) {
      KLOG_ERROR(kTarget, "get_evm_address_checksummed: invalid arguments");
      return InvalidArgument;
    }
    if (pubkey_len != kPublicKeyBytes) {
      KLOG_ERROR(kTarget, "get_evm_address_checksummed: pubkey must be 65 bytes, got {}", pubkey_len);
      return InvalidArgument;
    }
    // Hashes the caller's key rather than the wallet key, so this export is separate from the
    // wallet info output.
    const std::string text = crypto::evm_address_checksummed(key_span(pubkey));
    // The only byte result with a terminator: the NUL is part of the buffer and of *out_len.
    std::string with_nul = text;
    // The terminating NUL is appended so that the copy includes it, which makes *out_len one more
    // than the text length.
    with_nul.push_back('\0');
    if (!copy_out(as_bytes(with_nul), out, out_len)) return InternalError;
    KLOG_DEBUG(kTarget, "Checksummed EVM address: {}", text);
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_recover_evm_address(const uint8_t* hash, size_t hash_len,
                                                                     const uint8_t* signature, size_t signature_len,
                                                                     uint8_t** out, size_t* out_len) {
  // Needs no handle and skips the attestation gate, because it uses only the caller's hash and
  // signature.
  return guarded("kavro_verify_recover_evm_address", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_recover_evm_address called");
    if (!hash || !signature || !out || !out_len) {
      KLOG_ERROR(kTarget, "recover_evm_address: invalid arguments");
      return InvalidArgument;
    }
    if (hash_len != kHashBytes) {
      KLOG_ERROR(kTarget, "recover_evm_address: hash must be 32 bytes, got {}", hash_len);
      return InvalidArgument;
    }
    if (signature_len != kSignatureBytes) {
      KLOG_ERROR(kTarget, "recover_evm_address: signature must be 65 bytes, got {}", signature_len);
      return InvalidArgument;
    }
    // The recovery byte is passed exactly as the caller gives it, with no offset removed.
    const auto public_key = crypto::recover_secp256k1_public_key(
        hash_span(hash), std::span<const uint8_t, kSignatureBytes>(signature, kSignatureBytes));
    if (!public_key) {
      KLOG_ERROR(kTarget, "recover_evm_address: recovery failed (invalid signature)");
      // A recovery failure returns RequestFailed rather than InvalidArgument, because both lengths
      // were already valid and only the content failed.
      return RequestFailed;
    }
    // Converts the recovered key with the same evm_address used by get_evm_address, so both return
    // raw bytes of the same form.
    const auto address = crypto::evm_address(*public_key);
    if (!copy_out(address, out, out_len)) return InternalError;
    KLOG_DEBUG(kTarget, "EVM address recovered ({} bytes)", address.size());
    return Success;
  });
}
