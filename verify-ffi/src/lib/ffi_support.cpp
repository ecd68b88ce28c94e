#include "ffi_support.hpp"

#include <atomic>
#include <mutex>

#include "kavro/common/json_text.hpp"
#include "kavro/common/process_state.hpp"

namespace kavro::ffi {
namespace {

std::atomic<std::int64_t> g_running_attestations{0};
// The attestations running on this thread. A forked child has only the thread that forked, so
// only those are running there: the others went on in the parent.
constinit thread_local std::int64_t t_running_here = 0;
constinit std::once_flag g_count_in_children;

void count_this_thread_only() noexcept { g_running_attestations.store(t_running_here); }

}  // namespace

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

std::optional<std::string> validate_ptr_arg(const void* ptr, std::string_view name) {
  if (!ptr) return fmt::format("{} is null", name);
  const auto addr = reinterpret_cast<std::uintptr_t>(ptr);
  if (addr < 0x10000) {
    return fmt::format("{} has invalid address {:#x} (below {:#x}, likely argument shift bug - check FFI call)", name,
                       addr, 0x10000);
  }
  return std::nullopt;
}

BoundedText read_bounded_c_str(const char* ptr, std::size_t bound) {
  if (!ptr) return {{}, "null pointer"};
  const void* nul = std::memchr(ptr, '\0', bound);
  // memchr may read past a short text's NUL only up to that NUL: it stops at the first match.
  if (!nul) return {{}, "string too long (no null terminator found)"};
  const std::size_t len = static_cast<const char*>(nul) - ptr;
  if (len == 0) return {{}, "empty string"};
  std::string_view text(ptr, len);
  if (!is_valid_utf8(text)) return {{}, "invalid UTF-8"};
  return {text, std::nullopt};
}

bool attestation_running() noexcept { return g_running_attestations.load() > 0; }

AttestationRunningGuard::AttestationRunningGuard() noexcept {
  std::call_once(g_count_in_children, [] { run_in_forked_children(&count_this_thread_only); });
  ++t_running_here;
  g_running_attestations.fetch_add(1);
}

AttestationRunningGuard::~AttestationRunningGuard() {
  --t_running_here;
  g_running_attestations.fetch_sub(1);
  KLOG_INFO(kTarget, "ATTESTATION_RUNNING flag cleared");
}

bool refuse_during_attestation(std::string_view op, GateText form) {
  if (!attestation_running()) return false;
  if (form == GateText::Long) {
    KLOG_WARN(kTarget, "{}: attestation in progress, returning ATTESTATION_IN_PROGRESS (-100)", op);
  } else {
    KLOG_WARN(kTarget, "{}: attestation in progress", op);
  }
  return true;
}

bool copy_out(std::span<const std::uint8_t> bytes, std::uint8_t** out, std::size_t* out_len) {
  // malloc(0) may return NULL; one byte keeps "success gives a buffer" true for empty results.
  auto* buf = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!buf) return false;
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  *out = buf;
  *out_len = bytes.size();
  return true;
}

char* copy_c_string(std::string_view text) {
  auto* buf = static_cast<char*>(std::malloc(text.size() + 1));
  if (!buf) return nullptr;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return buf;
}

}  // namespace kavro::ffi
