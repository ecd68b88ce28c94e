// What every export shares: result codes, argument checks, returned memory and the
// attestation gate.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "handle.hpp"
#include "kavro/common/forced_unwind.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/common/process_state.hpp"
#include "logging_bridge.hpp"

namespace kavro::ffi {

enum FfiResultCode : std::int32_t {
  Success = 0,
  InvalidArgument = -1,
  InitializationFailed = -2,
  RequestFailed = -3,
  SerializationError = -4,
  NoKey = -5,
  SigningFailed = -6,
  IoError = -7,
  CacheNotFound = -8,
  SignatureInvalid = -9,
  VersionMismatch = -10,
  DecryptionFailed = -11,
  InternalError = -99,
  AttestationInProgress = -100,
};

// Returns the live handle, or nullptr after logging one ERROR line.
KavroVerifyHandle* validate_handle(KavroVerifyHandle* handle);
// nullopt when the pointer is plausible, else the error text (nothing is logged).
std::optional<std::string> validate_ptr_arg(const void* ptr, std::string_view name);
// The text, or the error text (nothing is logged). The text is borrowed from the caller and
// must end in a NUL within its first `bound` bytes.
struct BoundedText {
  std::string_view text;
  std::optional<std::string> error;
};
BoundedText read_bounded_c_str(const char* ptr, std::size_t bound = 256);

// The attestation gate. It counts running attestations, so one that ends cannot reopen the
// gate while another still runs.
bool attestation_running() noexcept;
class AttestationRunningGuard {
 public:
  AttestationRunningGuard() noexcept;
  AttestationRunningGuard(const AttestationRunningGuard&) = delete;
  AttestationRunningGuard& operator=(const AttestationRunningGuard&) = delete;
  ~AttestationRunningGuard();
};

// Tests the gate for an export; logs "<op>: attestation in progress[, returning ...]" at WARN.
enum class GateText { Long, Short };
bool refuse_during_attestation(std::string_view op, GateText form);

// Copies bytes into a new malloc'd buffer of exactly their length; false when allocation fails.
bool copy_out(std::span<const std::uint8_t> bytes, std::uint8_t** out, std::size_t* out_len);
// A malloc'd NUL-terminated copy, or nullptr.
char* copy_c_string(std::string_view text);

// Runs `fn` on the handle's runtime and waits for it. Refused with an ERROR line when the
// caller is already inside that runtime (waiting there could deadlock).
template <class F>
auto block_on_runtime(KavroVerifyHandle& h, std::string_view op, F&& fn) {
  auto r = h.runtime->block_on(std::forward<F>(fn));
  if (!r) {
    KLOG_ERROR(kTarget, "{}: called from inside the handle's runtime (a worker thread or a log callback); refusing to block", op);
  }
  return r;
}

// Runs one internal operation whose failure is not a result value (an escaping exception).
// Such a failure is logged at ERROR as "<op>: panic caught: <message>" (or "unknown panic")
// and the answer is nullopt; the export then returns -99.
template <class F>
auto catch_panic(std::string_view op, F&& fn) -> std::optional<decltype(fn())> {
  try {
    return fn();
  } catch (const std::exception& e) {
    KLOG_ERROR(kTarget, "{}: panic caught: {}", op, e.what());
  } catch (...) {
    KAVRO_RETHROW_FORCED_UNWIND();
    KLOG_ERROR(kTarget, "{}: panic caught: unknown panic", op);
  }
  return std::nullopt;
}

// Runs an export body so that no exception crosses the C boundary. Thread cancellation is not
// an exception of the library's: it passes on to the host's frames (so neither function here is
// noexcept, which would turn it into a call of std::terminate).
template <class F>
std::int32_t guarded(std::string_view op, F&& body) {
  try {
    use_openssl_on_this_thread();
    return body();
  } catch (const std::bad_alloc&) {
    KLOG_ERROR(kTarget, "{}: out of memory", op);
  } catch (const std::exception& e) {
    KLOG_ERROR(kTarget, "{}: internal error: {}", op, e.what());
  } catch (...) {
    KAVRO_RETHROW_FORCED_UNWIND();
    KLOG_ERROR(kTarget, "{}: internal error", op);
  }
  return InternalError;
}

}  // namespace kavro::ffi
