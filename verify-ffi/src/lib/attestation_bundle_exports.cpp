// Turns a full attestation result the host kept into a scored bundle. No handle, no state: the
// output depends only on the three inputs.
#include "ffi_support.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/core/unified/attestation_bundle.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {
constexpr std::string_view kOp = "kavro_verify_attest_bundle_from_attestation";

std::string_view byte_text(const uint8_t* p, size_t len) { return {reinterpret_cast<const char*>(p), len}; }
}  // namespace

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_attest_bundle_from_attestation(
    const uint8_t* attestation_json, size_t attestation_len, const uint8_t* key_id, size_t key_id_len,
    const uint8_t* attester, size_t attester_len, uint8_t** out, size_t* out_len) {
  return guarded(kOp, [&]() -> int32_t {
    if (!attestation_json || !key_id || !attester || !out || !out_len) {
      KLOG_ERROR(kTarget, "{}: null arguments", kOp);
      return InvalidArgument;
    }
    const std::string_view key_text = byte_text(key_id, key_id_len);
    if (auto bad = utf8_error_text(key_text)) {
      KLOG_ERROR(kTarget, "{}: invalid key_id UTF-8: {}", kOp, *bad);
      return InvalidArgument;
    }
    const std::string_view attester_text = byte_text(attester, attester_len);
    if (auto bad = utf8_error_text(attester_text)) {
      KLOG_ERROR(kTarget, "{}: invalid attester UTF-8: {}", kOp, *bad);
      return InvalidArgument;
    }
    const auto result = core::deserialize_full_attestation_result(byte_text(attestation_json, attestation_len));
    if (!result) {
      KLOG_ERROR(kTarget, "{}: invalid attestation JSON: {}", kOp, result.error().to_string());
      return SerializationError;
    }
    // Writing a bundle has no failure of its own: every member has a JSON form.
    const std::string json =
        core::serialize_attestation_bundle(core::build_attestation_bundle(*result, key_text, attester_text));
    if (!copy_out(as_bytes(json), out, out_len)) {
      KLOG_ERROR(kTarget, "{}: malloc failed", kOp);
      return InternalError;
    }
    return Success;
  });
}
