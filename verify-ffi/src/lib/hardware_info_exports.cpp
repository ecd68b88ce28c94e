// The hardware security assessment for the host, as JSON. Neither export reads the handle, and
// neither looks at the running attestation.
#include <cstring>

#include "ffi_support.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/core/unified/hardware_info.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {

// Flags in the INFO lines are printed as the bare words true and false.
const char* bool_text(bool v) { return v ? "true" : "false"; }

// The optional texts of the INFO line as the host's logs have always shown them.
std::string debug_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// The common tail of both exports. It serializes the assessment and passes the bytes to copy_out,
// so *out and *out_len are set only when Success is returned. A failed allocation becomes
// InternalError with one ERROR line naming the export.
int32_t return_document(std::string_view op, const core::HardwareInfo& info, uint8_t** out, size_t* out_len) {
  // The writer has no failure of its own: every member has a JSON form.
  const std::string json = core::serialize_hardware_info(info);
  if (!copy_out(as_bytes(json), out, out_len)) {
    KLOG_ERROR(kTarget, "{}: malloc failed", op);
    return InternalError;
  }
  return Success;
}

}  // namespace

// The handle is never read, so a null or destroyed handle is accepted. Only the two result
// pointers are checked.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_hardware_info(KavroVerifyHandle* /*handle*/, uint8_t** out,
                                                                   size_t* out_len) {
  constexpr std::string_view kOp = "kavro_verify_get_hardware_info";
  return guarded(kOp, [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_get_hardware_info called");
    if (!out || !out_len) {
      KLOG_ERROR(kTarget, "{}: null arguments", kOp);
      return InvalidArgument;
    }
    // The assessment is only logged and returned. Nothing is stored on the handle, so the full
    // attestation cannot read it back.
    const core::HardwareInfo info = core::assess_linux_host();
    KLOG_INFO(kTarget, "Hardware detection: platform={}, emulator={}, suspicious={}, rooted={}, degraded={}",
              info.platform, bool_text(info.is_emulator), bool_text(info.is_suspicious_emulator),
              bool_text(info.is_rooted), bool_text(info.hardware_trust_degraded));
    return return_document(kOp, info, out, out_len);
  });
}

// All six device properties are required. A null one is refused outright rather than treated as
// absent.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_hardware_info_android(
    KavroVerifyHandle* /*handle*/, const char* hardware, const char* board, const char* manufacturer,
    const char* model, const char* security_patch, const char* fingerprint, uint8_t** out, size_t* out_len) {
  constexpr std::string_view kOp = "kavro_verify_get_hardware_info_android";
  return guarded(kOp, [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_get_hardware_info_android called");
    if (!hardware || !board || !manufacturer || !model || !security_patch || !fingerprint || !out || !out_len) {
      KLOG_ERROR(kTarget, "{}: null arguments", kOp);
      return InvalidArgument;
    }
    // Each argument is paired with the word the error line uses. The first property in this order
    // that is not UTF-8 decides the message and stops the call.
    const std::pair<const char*, const char*> texts[] = {
        {"hardware", hardware}, {"board", board},
        {"manufacturer", manufacturer}, {"model", model},
        {"security_patch", security_patch}, {"fingerprint", fingerprint}};
    for (const auto& [name, text] : texts) {
      if (auto bad = utf8_error_text(text)) {
        KLOG_ERROR(kTarget, "{}: invalid {} UTF-8: {}", kOp, name, *bad);
        return InvalidArgument;
      }
    }
    // The Android step starts from the host assessment and updates that same value in place.
    core::HardwareInfo info = core::assess_linux_host();
    core::assess_android_device(info, {hardware, board, manufacturer, model, security_patch, fingerprint});
    KLOG_INFO(kTarget, "Android hardware: soc={}, tee={}, degraded={}, limitations={}",
              debug_text(info.soc_manufacturer), debug_text(info.tee_implementation),
              bool_text(info.hardware_trust_degraded), info.limitations.size());
    // A degraded device also gets a WARN line. When no reason is set, that line reads "unknown".
    if (info.hardware_trust_degraded) {
      KLOG_WARN(kTarget, "Hardware trust degraded: {}", info.trust_degradation_reason.value_or("unknown"));
    }
    return return_document(kOp, info, out, out_len);
  });
}
