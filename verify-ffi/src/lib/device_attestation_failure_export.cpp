// The host reports a device-attestation failure that happened on the device itself (the
// platform's attestation service issued no token), so the full attestation reports it and a
// cached App Attest verdict no longer stands.
#include <string>
#include <string_view>

#include "ffi_support.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/path_text.hpp"

using namespace kavro;
using namespace kavro::ffi;

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_device_attestation_failed(KavroVerifyHandle* handle,
                                                                           const char* platform, int32_t error_code,
                                                                           const char* message) {
  return guarded("kavro_verify_device_attestation_failed", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_device_attestation_failed called");
    if (!handle || !platform) {
      KLOG_ERROR(kTarget, "kavro_verify_device_attestation_failed: null handle or platform");
      return InvalidArgument;
    }
    const std::string_view platform_text(platform);
    if (auto bad = utf8_error_text(platform_text)) {
      KLOG_ERROR(kTarget, "kavro_verify_device_attestation_failed: invalid platform UTF-8: {}", *bad);
      return InvalidArgument;
    }
    if (platform_text != "ios" && platform_text != "android") {
      KLOG_ERROR(kTarget, "kavro_verify_device_attestation_failed: invalid platform '{}', expected 'android' or 'ios'",
                 platform_text);
      return InvalidArgument;
    }
    // A message that is not UTF-8 is replaced, not refused: the failure itself still counts.
    std::string detail = message && is_valid_utf8(message)
                             ? std::string(message)
                             : fmt::format("Device attestation failed with error code {}", error_code);
    KLOG_INFO(kTarget, "Device attestation failure reported: platform={}, error_code={}, message={}", platform_text,
              error_code, detail);

    auto cache = handle->device_attestation_cache.write();
    if (!cache) {
      KLOG_ERROR(kTarget, "kavro_verify_device_attestation_failed: mutex poisoned: {}", kPoisonedLockText);
      return InternalError;
    }
    // Filled in place: GCC 12 at -O1 misreads a moved optional member as uninitialised.
    DeviceAttestationCache& entry = (**cache).emplace();
    entry.platform = std::string(platform_text);
    entry.summary = fmt::format("Token acquisition failed (error {})", error_code);
    entry.detail = std::move(detail);
    KLOG_DEBUG(kTarget, "kavro_verify_device_attestation_failed: cached failure result");
    return Success;
  });
}
