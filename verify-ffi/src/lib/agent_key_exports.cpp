// The agent identity key (Ed25519) through the C interface: thin layers over the handle's
// MutableEd25519Signer. None of them uses the handle's runtime.
#include "agent_key_custody.hpp"
#include "ffi_support.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/keyring/errors.hpp"

using namespace kavro;
using namespace kavro::ffi;

// Returns 1 when a key is present, 0 when it is absent, or an error code. The attestation gate is
// checked before the null check, so a null handle also gets AttestationInProgress while an
// attestation runs.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_has_key(KavroVerifyHandle* handle) {
  return guarded("has_key", [&]() -> int32_t {
    if (refuse_during_attestation("has_key", GateText::Long)) return AttestationInProgress;
    if (!handle) {
      KLOG_ERROR(kTarget, "has_key: null handle");
      return InvalidArgument;
    }
    const bool answer = handle->ed25519_signer.has_key();
    KLOG_DEBUG(kTarget, "has_key check: {}", answer);
    return answer ? 1 : 0;
  });
}

// An existing key is kept and Success is returned, so a second call never replaces a key;
// kavro_verify_delete_key must clear it first.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_generate_key(KavroVerifyHandle* handle) {
  return guarded("generate_key", [&]() -> int32_t {
    if (refuse_during_attestation("generate_key", GateText::Long)) return AttestationInProgress;
    if (!handle) {
      KLOG_ERROR(kTarget, "generate_key: null handle");
      return InvalidArgument;
    }
    auto& signer = handle->ed25519_signer;
    if (signer.has_key()) {
      KLOG_WARN(kTarget, "generate_key: key already exists, delete first if you want a new one");
      return Success;
    }
    // Read only for the log line here; the value is not passed to generate_key.
    const bool hardware = signer.hardware_available();
    KLOG_EVENT(log::Level::Info, kTarget, "Generating new Ed25519 key (ephemeral)",
               log::Field{"hardware_available", log::num(hardware)});
    // catch_panic gives an empty result when the call panics, and a present result can still hold
    // the signer's own error; both cases map to InternalError.
    auto generated = catch_panic("generate_key", [&] { return signer.generate_key(); });
    if (!generated) return InternalError;
    if (!*generated) {
      KLOG_ERROR(kTarget, "Failed to generate Ed25519 key: {}", generated->error().to_string());
      return InternalError;
    }
    // Custody is read after generation, as agent_key_custody requires. Without a public key the
    // log line is skipped, but the call still succeeds.
    if (auto pub = signer.get_public_key()) {
      KLOG_EVENT(log::Level::Info, kTarget, "Ed25519 key generated successfully",
                 log::Field{"fingerprint", log::str(core::sha256_hex(*pub))},
                 log::Field{"hardware_backed", log::num(agent_key_custody(signer).hardware_backed)});
    }
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_import_key(KavroVerifyHandle* handle, const uint8_t* key_data,
                                                            size_t key_len) {
  return guarded("import_key", [&]() -> int32_t {
    if (refuse_during_attestation("import_key", GateText::Long)) return AttestationInProgress;
    if (!handle || !key_data) {
      KLOG_ERROR(kTarget, "import_key: null handle or key_data");
      return InvalidArgument;
    }
    // Exactly 32 bytes, the Ed25519 seed size; any other length fails before the signer is
    // touched.
    if (key_len != 32) {
      KLOG_ERROR(kTarget, "import_key: invalid key length {} (expected 32)", key_len);
      return InvalidArgument;
    }
    KLOG_INFO(kTarget, "Importing Ed25519 key ({} bytes)", key_len);
    auto imported = catch_panic("import_key", [&] {
      return handle->ed25519_signer.import_key(std::span<const std::uint8_t>(key_data, key_len));
    });
    if (!imported) return InternalError;
    // A signer rejection is reported as InvalidArgument, as bad key data, while a caught panic
    // gives InternalError.
    if (!*imported) {
      KLOG_ERROR(kTarget, "Failed to import Ed25519 key: {}", imported->error().to_string());
      return InvalidArgument;
    }
    KLOG_INFO(kTarget, "Ed25519 key imported successfully");
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_delete_key(KavroVerifyHandle* handle) {
  return guarded("delete_key", [&]() -> int32_t {
    if (refuse_during_attestation("delete_key", GateText::Long)) return AttestationInProgress;
    if (!handle) {
      KLOG_ERROR(kTarget, "delete_key: null handle");
      return InvalidArgument;
    }
    KLOG_INFO(kTarget, "Deleting Ed25519 key");
    // Called directly, without catch_panic, unlike generate, import, public-key and sign.
    auto cleared = handle->ed25519_signer.clear_key();
    if (!cleared) {
      KLOG_ERROR(kTarget, "Failed to delete Ed25519 key: {}", cleared.error().to_string());
      return InternalError;
    }
    KLOG_INFO(kTarget, "Ed25519 key deleted successfully");
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_ed25519_public_key(KavroVerifyHandle* handle, uint8_t** out,
                                                                        size_t* out_len) {
  return guarded("get_ed25519_public_key", [&]() -> int32_t {
    if (refuse_during_attestation("get_ed25519_public_key", GateText::Long)) return AttestationInProgress;
    if (!handle || !out || !out_len) {
      KLOG_ERROR(kTarget, "get_ed25519_public_key: null arguments");
      return InvalidArgument;
    }
    // An empty inner result means no key is loaded and gives RequestFailed rather than
    // InternalError.
    auto pub = catch_panic("get_ed25519_public_key", [&] { return handle->ed25519_signer.get_public_key(); });
    if (!pub) return InternalError;
    if (!*pub) {
      KLOG_ERROR(kTarget, "get_ed25519_public_key: no key loaded");
      return RequestFailed;
    }
    // On Success, *out and *out_len describe a buffer that copy_out fills with the public key
    // bytes.
    if (!copy_out(**pub, out, out_len)) {
      KLOG_ERROR(kTarget, "get_ed25519_public_key: malloc failed");
      return InternalError;
    }
    KLOG_DEBUG(kTarget, "Ed25519 public key returned ({} bytes)", (*pub)->size());
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_sign_ed25519(KavroVerifyHandle* handle, const uint8_t* data,
                                                              size_t data_len, uint8_t** out, size_t* out_len) {
  return guarded("sign_ed25519", [&]() -> int32_t {
    if (refuse_during_attestation("sign_ed25519", GateText::Long)) return AttestationInProgress;
    // data must be non-null even when data_len is 0.
    if (!handle || !data || !out || !out_len) {
      KLOG_ERROR(kTarget, "sign_ed25519: null arguments");
      return InvalidArgument;
    }
    KLOG_DEBUG(kTarget, "Signing {} bytes with Ed25519 key", data_len);
    auto sig = catch_panic("sign_ed25519", [&] {
      return handle->ed25519_signer.sign(std::span<const std::uint8_t>(data, data_len));
    });
    if (!sig) return InternalError;
    if (!*sig) {
      KLOG_ERROR(kTarget, "Ed25519 signing failed: {}", sig->error().to_string());
      return RequestFailed;
    }
    // The signature is copied out only after signing has succeeded.
    if (!copy_out(sig->value(), out, out_len)) {
      KLOG_ERROR(kTarget, "sign_ed25519: malloc failed");
      return InternalError;
    }
    KLOG_DEBUG(kTarget, "Ed25519 signature generated ({} bytes)", sig->value().size());
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_diagnostics(KavroVerifyHandle* handle, uint8_t** out,
                                                                 size_t* out_len) {
  // There is no attestation gate here, unlike the other exports in this file, so diagnostics stay
  // readable while an attestation runs.
  return guarded("get_diagnostics", [&]() -> int32_t {
    if (!handle || !out || !out_len) {
      KLOG_ERROR(kTarget, "get_diagnostics: null arguments");
      return InvalidArgument;
    }
    const std::string text = handle->ed25519_signer.diagnostics();
    if (!copy_out(as_bytes(text), out, out_len)) {
      KLOG_ERROR(kTarget, "get_diagnostics: malloc failed");
      return InternalError;
    }
    KLOG_DEBUG(kTarget, "Diagnostics returned ({} bytes)", text.size());
    return Success;
  });
}
