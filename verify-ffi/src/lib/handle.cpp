#include "handle.hpp"

#include <system_error>

#include "logging_bridge.hpp"

namespace kavro::ffi {

KavroVerifyHandle* validate_handle(KavroVerifyHandle* handle) {
  if (!handle) {
    KLOG_ERROR(kTarget, "Handle is null");
    return nullptr;
  }
  const std::uint64_t magic = handle->magic;
  if (magic == HANDLE_MAGIC) return handle;
  if (magic == HANDLE_FREED_MAGIC) {
    KLOG_ERROR(kTarget, "Handle has been freed (use-after-free detected) - magic is DEAD_BEEF");
  } else {
    KLOG_ERROR(kTarget, "Handle magic mismatch: expected {:x}, got {:x} - handle may be corrupted", HANDLE_MAGIC, magic);
  }
  return nullptr;
}

}  // namespace kavro::ffi

using namespace kavro;

extern "C" KAVRO_VERIFY_API KavroVerifyHandle* kavro_verify_init(void) {
  ffi::init_logging();
  KLOG_INFO(ffi::kTarget, "KAVROVerify FFI init starting (v3.7.0)");
  KLOG_INFO(ffi::kTarget, "Creating async runtime");
  std::unique_ptr<core::Runtime> runtime;
  try {
    runtime = std::make_unique<core::Runtime>();
  } catch (const std::system_error& e) {
    KLOG_ERROR(ffi::kTarget, "Failed to create async runtime: {}", e.code().message());
    return nullptr;
  }
  KLOG_INFO(ffi::kTarget, "KAVROVerify FFI init complete \u2014 handle ready");
  auto* handle = new KavroVerifyHandle{ffi::HANDLE_MAGIC, std::move(runtime)};
  return handle;
}

extern "C" KAVRO_VERIFY_API void kavro_verify_destroy(KavroVerifyHandle* handle) {
  KLOG_INFO(ffi::kTarget, "kavro_verify_destroy called");
  if (!handle) return;
  handle->magic = ffi::HANDLE_FREED_MAGIC;
  KLOG_DEBUG(ffi::kTarget, "Handle magic set to FREED sentinel");
  handle->runtime.reset();
  delete handle;
  KLOG_INFO(ffi::kTarget, "KAVROVerify handle destroyed");
}
