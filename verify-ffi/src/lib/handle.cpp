#include "handle.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ffi_support.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/core/config.hpp"

using namespace kavro;

KavroVerifyHandle::~KavroVerifyHandle() {
  runtime.reset();  // joins the workers first: nothing below may still be in use on them
  engine.reset();
}

namespace {

// Some("value") / None for an environment variable, as the snapshot line writes it.
std::string env_debug(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return "None";
  const std::string s(v);
  return log::debug_option(&s);
}

std::string cwd_debug() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec || !is_valid_utf8(cwd.string())) return "None";
  const std::string s = cwd.string();
  return log::debug_option(&s);
}

KavroVerifyHandle* init_handle() {
  ffi::init_logging();
  KLOG_INFO(ffi::kTarget, "KAVROVerify FFI init starting (v3.7.0)");
  KLOG_INFO(ffi::kTarget, "Creating async runtime");
  std::unique_ptr<core::Runtime> runtime;
  try {
    runtime = std::make_unique<core::Runtime>();
  } catch (const std::system_error& e) {
    KLOG_ERROR(ffi::kTarget, "Failed to create async runtime: {}", os_error_text(e.code()));
    return nullptr;
  }

  KLOG_INFO(ffi::kTarget, "Initializing verification engine");
  auto engine = core::create_verification_engine(core::default_config());
  if (!engine) {
    KLOG_ERROR(ffi::kTarget, "Failed to initialize verification engine: {}", engine.error().to_string());
    runtime.reset();
    return nullptr;
  }

  KLOG_EVENT(log::Level::Info, ffi::kTarget, "VERIFY Creating Ed25519 signer - environment snapshot",
             log::Field{"kavro_data_dir", log::display(env_debug("KAVRO_DATA_DIR"))},
             log::Field{"kavro_key_path", log::display(env_debug("KAVRO_KEY_PATH"))},
             log::Field{"current_dir", log::display(cwd_debug())});

  KLOG_INFO(ffi::kTarget, "KAVROVerify FFI init complete \u2014 handle ready");
  auto* handle = new KavroVerifyHandle();
  handle->runtime = std::move(runtime);
  handle->engine = std::move(engine).value();
  return handle;
}

}  // namespace

extern "C" KAVRO_VERIFY_API KavroVerifyHandle* kavro_verify_init(void) {
  try {
    return init_handle();
  } catch (const std::exception& e) {
    KLOG_ERROR(ffi::kTarget, "kavro_verify_init: internal error: {}", e.what());
  } catch (...) {
    KLOG_ERROR(ffi::kTarget, "kavro_verify_init: internal error");
  }
  return nullptr;
}

extern "C" KAVRO_VERIFY_API void kavro_verify_destroy(KavroVerifyHandle* handle) {
  KLOG_INFO(ffi::kTarget, "kavro_verify_destroy called");
  if (!handle) return;
  handle->magic = ffi::HANDLE_FREED_MAGIC;
  KLOG_DEBUG(ffi::kTarget, "Handle magic set to FREED sentinel");
  delete handle;
  KLOG_INFO(ffi::kTarget, "KAVROVerify handle destroyed");
}
