/*
 * Opens a TPM connection through the TSS loader and ESYS layers, tracks every transient handle the
 * context adopts so that leftovers are flushed on close, and runs commands inside a temporary HMAC
 * session. create_tpm_context picks the resource-manager node when its metadata can be read,
 * otherwise the raw node, and a test route table can substitute any loader text for a node.
 * TransientHandle owns one adopted handle and flushes it through its context, while
 * TpmContext::flush drops a handle from the tracked list only when the TPM accepts the flush.
 * run_with_null_auth_session swaps the context's three session slots for the new session while the
 * command runs, then restores them.
 */
#include "kavro/keyring/tpm/context.hpp"

#include <sys/stat.h>
#include <tss2/tss2_rc.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kavro/common/log.hpp"
#include "kavro/common/process_state.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/testing.hpp"

namespace kavro::keyring {
namespace {

constexpr std::string_view kTarget = "kavro_keyring::platform::tpm::detection";

constexpr TPMA_SESSION kDecryptEncrypt = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT;  // 0x60

// Serialises every read and write of g_routes.
constinit ProcessLock g_routes_mutex{AcrossFork::Hold};
std::map<std::string, std::string> g_routes;  // device node -> TCTI loader text; empty in production

// Returns a copy of the routed loader text, so the caller holds no reference into the map once the
// lock is released. Returns nullopt when the node has no route.
std::optional<std::string> routed_tcti(const std::string& node) {
  std::lock_guard lock(g_routes_mutex);
  const auto it = g_routes.find(node);
  if (it == g_routes.end()) return std::nullopt;
  return it->second;
}

// True when stat succeeds, meaning the node's metadata can be read. It does not test whether the
// node can be opened.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// True only when stat fails because the path or one of its parent components does not exist. Other
// failures, such as permission denied, return false, so an open is still attempted and its own
// error is reported.
bool node_missing(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

namespace testing {
// A later route for the same node replaces the earlier one.
void route_tpm_device(const std::string& device_node, const std::string& tcti_config) {
  std::lock_guard lock(g_routes_mutex);
  g_routes[device_node] = tcti_config;
}
void clear_tpm_device_routes() {
  std::lock_guard lock(g_routes_mutex);
  g_routes.clear();
}
}  // namespace testing

// Formats the decoded text followed by the code in eight hex digits; for example, code 0xA ends in
// "(0x0000000a)".
std::string TssError::text() const { return fmt::format("{} (0x{:08x})", Tss2_RC_Decode(rc), rc); }

// Flushes whatever this handle held before taking over o's context and handle. o is left holding
// ESYS_TR_NONE, so its reset does nothing. A self-move changes nothing.
TransientHandle& TransientHandle::operator=(TransientHandle&& o) noexcept {
  if (this != &o) {
    reset();
    context_ = o.context_;
    handle_ = o.handle_;
    o.handle_ = ESYS_TR_NONE;
  }
  return *this;
}

// Gives up ownership without flushing. The handle stays in the context's tracked list, so the
// context still flushes it on close unless it is flushed explicitly first.
ESYS_TR TransientHandle::release() noexcept {
  const ESYS_TR h = handle_;
  handle_ = ESYS_TR_NONE;
  return h;
}

// Releases before flushing, so a failed flush still leaves this object empty, and a second call
// returns success without contacting the TPM.
Result<void, TssError> TransientHandle::flush() {
  const ESYS_TR h = release();
  if (h == ESYS_TR_NONE) return {};
  return context_->flush(h);
}

// Same path as flush, for the move and destructor cases: an error is logged instead of returned.
void TransientHandle::reset() noexcept {
  const ESYS_TR h = release();
  if (h == ESYS_TR_NONE) return;
  if (auto r = context_->flush(h); !r) {
    KLOG_WARN(kTarget, "TPM: failed to flush transient handle: {}", r.error().text());
  }
}

// The TCTI is handed to ctx before ESYS is initialised, so if Esys_Initialize fails the TCTI is
// still released when ctx is destroyed.
Result<std::unique_ptr<TpmContext>, TssError> TpmContext::open(const std::string& tcti_config) {
  std::unique_ptr<TpmContext> ctx(new TpmContext());
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti_config.c_str(), &tcti);
  if (rc != TSS2_RC_SUCCESS) return make_err(TssError{rc});
  ctx->tcti_.reset(tcti);
  ESYS_CONTEXT* esys = nullptr;
  rc = Esys_Initialize(&esys, tcti, nullptr);
  if (rc != TSS2_RC_SUCCESS) return make_err(TssError{rc});  // ctx releases the TCTI
  ctx->esys_.reset(esys);
  return ctx;
}

TpmContext::~TpmContext() {
  // Newest first: a key is flushed before the parent it was loaded under, should both remain.
  while (!transients_.empty()) {
    ESYS_TR h = transients_.back();
    transients_.pop_back();
    const TSS2_RC rc = Esys_FlushContext(esys_.get(), h);
    if (rc != TSS2_RC_SUCCESS) {
      KLOG_WARN(kTarget, "TPM: failed to flush transient handle on close: {}", TssError{rc}.text());
      // When the flush fails, the ESYS object is closed anyway, so the library drops its record of
      // the handle and the loop moves on.
      Esys_TR_Close(esys_.get(), &h);
    }
  }
}

// Records the handle before wrapping it, so the destructor flushes it even if the returned
// TransientHandle later releases it.
TransientHandle TpmContext::adopt(ESYS_TR handle) {
  transients_.push_back(handle);
  return TransientHandle(*this, handle);
}

// On failure the handle stays tracked, so the destructor tries again on close. On success, every
// duplicate entry of the handle is removed.
Result<void, TssError> TpmContext::flush(ESYS_TR handle) {
  const TSS2_RC rc = Esys_FlushContext(esys_.get(), handle);
  if (rc != TSS2_RC_SUCCESS) return make_err(TssError{rc});
  transients_.erase(std::remove(transients_.begin(), transients_.end(), handle), transients_.end());
  return {};
}

Result<std::unique_ptr<TpmContext>, KeyringError> create_tpm_context() {
  // Prefers the resource-manager node; any stat failure on it, not only absence, falls back to
  // /dev/tpm0. The bare node name is kept for the route lookup, and the rooted path is used for
  // the device check and the loader text.
  const std::string node = metadata_readable(tpm_device_path("/dev/tpmrm0")) ? "/dev/tpmrm0" : "/dev/tpm0";
  const std::filesystem::path device = tpm_device_path(node.c_str());
  KLOG_DEBUG(kTarget, "TPM: using device {}", device.string());
  KLOG_DEBUG(kTarget, "TPM: creating context");
  const std::optional<std::string> routed = routed_tcti(node);
  // Without a TPM there is no node, which is normal and reported below in our own log. The
  // loader would report it as well, on the host's standard error in the stack's own format, so
  // it is not asked: the result is the error its device TCTI gives for a node it cannot open.
  Result<std::unique_ptr<TpmContext>, TssError> ctx = make_err(TssError{TSS2_TCTI_RC_IO_ERROR});
  // Opens when a test route exists or the node is anything other than absent. A node that exists
  // but cannot be stat'ed for another reason is still opened, so the loader's own error is
  // reported.
  if (routed || !node_missing(device)) ctx = TpmContext::open(routed.value_or("device:" + device.string()));
  if (!ctx) {
    const std::string text = ctx.error().text();
    KLOG_ERROR(kTarget, "TPM: failed to create context: {}", text);
    return make_err(KeyringError::hardware_error("Failed to create TPM context: " + text));
  }
  return std::move(ctx).value();
}

// Starts an unbound, unsalted HMAC session using AES-128-CFB parameter encryption and SHA-256. The
// context's current session slots serve as the start command's own sessions. The new session is
// adopted so that any early return flushes it.
Result<void, TssError> run_with_null_auth_session(TpmContext& context,
                                                  const std::function<TSS2_RC(TpmContext&)>& command) {
  const TPMT_SYM_DEF aes128cfb{.algorithm = TPM2_ALG_AES, .keyBits = {.aes = 128}, .mode = {.aes = TPM2_ALG_CFB}};
  ESYS_TR raw = ESYS_TR_NONE;
  TSS2_RC rc = Esys_StartAuthSession(context.esys(), ESYS_TR_NONE, ESYS_TR_NONE, context.sessions_[0],
                                     context.sessions_[1], context.sessions_[2], nullptr, TPM2_SE_HMAC, &aes128cfb,
                                     TPM2_ALG_SHA256, &raw);
  if (rc != TSS2_RC_SUCCESS) return make_err(TssError{rc});
  TransientHandle session = context.adopt(raw);

  rc = Esys_TRSess_SetAttributes(context.esys(), session.get(), kDecryptEncrypt, kDecryptEncrypt);
  if (rc != TSS2_RC_SUCCESS) return make_err(TssError{rc});  // `session` flushes itself

  TSS2_RC command_rc;
  {
    struct Restore {  // the saved slots come back however the command ends
      TpmContext& c;
      std::array<ESYS_TR, 3> slots;
      ~Restore() { c.sessions_ = slots; }
    } restore{context, context.sessions_};
    // The command reads its sessions through the context, so the first slot carries the new
    // session and the other two are empty.
    context.sessions_ = {session.get(), ESYS_TR_NONE, ESYS_TR_NONE};
    command_rc = command(context);
  }

  // A flush error is returned ahead of the command's result. The command's code is reported only
  // once the session is gone.
  if (auto flushed = session.flush(); !flushed) return flushed;
  if (command_rc != TSS2_RC_SUCCESS) return make_err(TssError{command_rc});
  return {};
}

}  // namespace kavro::keyring
