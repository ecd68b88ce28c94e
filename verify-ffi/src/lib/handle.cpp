#include "handle.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "ffi_support.hpp"
#include "legacy_key_import.hpp"
#include "kavro/common/forced_unwind.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/common/process_state.hpp"
#include "kavro/core/config.hpp"

using namespace kavro;

KavroVerifyHandle::~KavroVerifyHandle() {
  runtime.reset();  // joins the workers first: nothing below may still be in use on them
  engine.reset();
  // Released here, before the members declared after it: its seed wipes itself on release.
  { auto released = std::move(ed25519_signer); }
}

namespace {

// Some("value") / None for an environment variable, as the snapshot line writes it.
std::string env_debug(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return "None";
  const std::string s(v);
  return log::debug_option(&s);
}

// None only when the working directory cannot be determined; a name that is not UTF-8 is shown
// in its lossy form rather than hidden.
std::string cwd_debug() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return "None";
  const std::string s = path_text(cwd);
  return log::debug_option(&s);
}

std::string path_debug(const std::optional<std::filesystem::path>& path) {
  if (!path) return "None";
  const std::string s = path->string();
  return log::debug_option(&s);
}

// A handle the parent process made, given to destroy in a forked child: its runtime's threads
// are not in this process (waiting for them would never end, and their stacks may already serve
// the child's own threads), and its engine's connections and its key's TPM session are still
// the parent's. Nothing of it is released; it is kept reachable, never freed.
constinit ProcessLock g_parents_handles_mutex{AcrossFork::Hold};
constinit std::vector<KavroVerifyHandle*>* g_parents_handles = nullptr;

void keep_parents_handle(KavroVerifyHandle* handle) {
  std::lock_guard lock(g_parents_handles_mutex);
  if (!g_parents_handles) g_parents_handles = new std::vector<KavroVerifyHandle*>();
  g_parents_handles->push_back(handle);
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

  keyring::MutableEd25519Signer signer("agent_signing");
  KLOG_INFO(ffi::kTarget, "VERIFY Ed25519 signer initialized");
  KLOG_INFO(ffi::kTarget, "{}", signer.diagnostics());
  if (signer.has_key()) {
    KLOG_INFO(ffi::kTarget, "\u2713 Vodoro key loaded from persistent storage at {}", path_debug(signer.key_path()));
  } else {
    KLOG_INFO(ffi::kTarget, "No persisted Vodoro key found. Key will be stored at {} after import.",
              path_debug(signer.key_path()));
    ffi::import_legacy_key(signer);
  }

  KLOG_INFO(ffi::kTarget, "KAVROVerify FFI init complete \u2014 handle ready");
  return new KavroVerifyHandle(std::move(runtime), std::move(engine).value(), std::move(signer));
}

}  // namespace

extern "C" KAVRO_VERIFY_API KavroVerifyHandle* kavro_verify_init(void) {
  try {
    use_openssl_on_this_thread();
    return init_handle();
  } catch (const std::exception& e) {
    KLOG_ERROR(ffi::kTarget, "kavro_verify_init: internal error: {}", e.what());
  } catch (...) {
    KAVRO_RETHROW_FORCED_UNWIND();
    KLOG_ERROR(ffi::kTarget, "kavro_verify_init: internal error");
  }
  return nullptr;
}

extern "C" KAVRO_VERIFY_API void kavro_verify_destroy(KavroVerifyHandle* handle) {
  KLOG_INFO(ffi::kTarget, "kavro_verify_destroy called");
  if (!handle) return;
  handle->magic = ffi::HANDLE_FREED_MAGIC;
  KLOG_DEBUG(ffi::kTarget, "Handle magic set to FREED sentinel");
  if (handle->fork_generation == fork_generation()) delete handle;
  else keep_parents_handle(handle);
  KLOG_INFO(ffi::kTarget, "KAVROVerify handle destroyed");
}
