// The platform signer: ECDSA P-256 in the TPM, or in a key file where there is none.
#include "ffi_support.hpp"
#include "kavro/keyring/errors.hpp"

using namespace kavro;
using namespace kavro::ffi;

// Returns -99 when block_on_runtime yields nothing or allocation fails, RequestFailed when the
// engine reports an error, and Success with the signature in *out otherwise.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_sign(KavroVerifyHandle* handle, const uint8_t* data, size_t data_len,
                                                      uint8_t** out, size_t* out_len) {
  return guarded("kavro_verify_sign", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_sign called (data_len={})", data_len);
    if (refuse_during_attestation("sign", GateText::Long)) return AttestationInProgress;
    if (!handle || !data || !out || !out_len) {
      KLOG_ERROR(kTarget, "kavro_verify_sign: invalid arguments");
      return InvalidArgument;
    }
    const keyring::Bytes message(data, data + data_len);
    auto engine = handle->engine;
    // The outer optional is empty when the caller cannot block on the runtime; the inner Result
    // carries the engine's own signing error.
    auto result = block_on_runtime(*handle, "kavro_verify_sign", [&] { return engine->sign(message); });
    if (!result) return InternalError;
    if (!*result) {
      KLOG_ERROR(kTarget, "Signing failed: {}", result->error().to_string());
      return RequestFailed;
    }
    if (!copy_out(result->value(), out, out_len)) return InternalError;
    return Success;
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_public_key(KavroVerifyHandle* handle, uint8_t** out_key,
                                                                size_t* out_key_len, uint8_t** out_alg,
                                                                size_t* out_alg_len) {
  return guarded("kavro_verify_get_public_key", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_get_public_key called");
    if (refuse_during_attestation("get_public_key", GateText::Long)) return AttestationInProgress;
    if (!handle || !out_key || !out_key_len || !out_alg || !out_alg_len) {
      KLOG_ERROR(kTarget, "kavro_verify_get_public_key: invalid arguments");
      return InvalidArgument;
    }
    auto engine = handle->engine;
    auto result = block_on_runtime(*handle, "kavro_verify_get_public_key", [&] { return engine->public_key(); });
    if (!result) return InternalError;
    if (!*result) {
      KLOG_ERROR(kTarget, "Failed to get public key: {}", result->error().to_string());
      return RequestFailed;
    }
    // The algorithm name comes from the signer's configured algorithm, not from the key bytes, and
    // is handed out as alg.size() bytes with no NUL.
    const std::string_view alg = keyring::classical_algorithm_name(engine->signer().algorithm());
    uint8_t* key_buf = nullptr;
    size_t key_len = 0;
    // Both buffers are built in locals first, and the outputs are written only after both
    // allocations succeed. A failed second allocation frees the first, so the host gets both
    // buffers or neither.
    if (!copy_out(result->value(), &key_buf, &key_len)) return InternalError;
    uint8_t* alg_buf = nullptr;
    size_t alg_len = 0;
    if (!copy_out({reinterpret_cast<const uint8_t*>(alg.data()), alg.size()}, &alg_buf, &alg_len)) {
      std::free(key_buf);
      return InternalError;
    }
    *out_key = key_buf;
    *out_key_len = key_len;
    *out_alg = alg_buf;
    *out_alg_len = alg_len;
    return Success;
  });
}

// Returns a JSON description of how the signer stores its key. Unlike sign and get_public_key,
// this call is not refused during attestation and calls the signer directly, without the runtime.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_signer_storage_descriptor(KavroVerifyHandle* handle, uint8_t** out,
                                                                           size_t* out_len) {
  return guarded("kavro_verify_signer_storage_descriptor", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_signer_storage_descriptor called");
    if (!handle || !out || !out_len) {
      KLOG_ERROR(kTarget, "kavro_verify_signer_storage_descriptor: invalid arguments");
      return InvalidArgument;
    }
    const auto descriptor = handle->engine->signer().storage_descriptor();
    auto json = descriptor.to_json();
    if (!json) {
      KLOG_ERROR(kTarget, "Failed to serialize storage descriptor: {}", json.error());
      return InternalError;
    }
    KLOG_EVENT(log::Level::Info, kTarget, "kavro_verify_signer_storage_descriptor: returning descriptor",
               log::Field{"descriptor", log::display(descriptor.to_display())},
               log::Field{"json_len", log::num(json->size())});
    if (!copy_out(as_bytes(*json), out, out_len)) return InternalError;
    return Success;
  });
}
