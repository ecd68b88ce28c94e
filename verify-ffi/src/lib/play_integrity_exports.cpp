// Google Play Integrity for an Android host: a nonce from the registry for the device's
// Play Integrity request, and the registry's verdict on the token the device obtained.
#include <string>
#include <string_view>

#include "kavro/core/deadline.hpp"
#include "relay_export_support.hpp"

using namespace kavro;
using namespace kavro::ffi;
namespace json = kavro::core::json;
using namespace std::chrono_literals;

namespace {

// Client time-out for the nonce request.
constexpr auto kNonceTimeout = 10s;
// Client time-out for the verification request; kVerifyLimit bounds the whole call, including
// client construction.
constexpr auto kVerifyTimeout = 15s;
// The whole verification, client construction included.
constexpr auto kVerifyLimit = 20s;

// Converts any pointer to const void* so the log formatter prints an address instead of reading a
// char pointer as text.
const void* addr(const void* p) { return p; }

// The relay step of the verification, bounded as a whole: a registry that never answers ends
// the call after 20 s at the latest (the client's own time-outs usually end it sooner). The
// limit starts before the client is built.
std::optional<Result<core::IntegrityVerifyResponse, core::VerifyError>> run_integrity_token_verification(
    KavroVerifyHandle& h, std::string token, std::string nonce) {
  using Response = Result<core::IntegrityVerifyResponse, core::VerifyError>;
  // Taken before relay_on_runtime, so the time spent building the client counts toward the 20 s.
  // Example: a client that takes 3 s to build leaves run_until at most 17 s.
  const core::Deadline deadline = core::Deadline::from_now(kVerifyLimit);
  return relay_on_runtime(
      h, "kavro_verify_verify_integrity_token", kVerifyTimeout,
      [&](const core::RegistryClient& client) -> asio::awaitable<Response> {
        // An immediately invoked coroutine with by-value parameters, so the client copy, token,
        // nonce and deadline live in the coroutine frame. The enclosing lambda's reference
        // captures would not outlive its return of the awaitable.
        return [](core::RegistryClient c, std::string t, std::string n, core::Deadline d) -> asio::awaitable<Response> {
          auto done = co_await core::run_until(core::verify_integrity_token(std::move(c), std::move(t), std::move(n)), d);
          if (done) co_return std::move(*done);
          // run_until yields nothing when the deadline passes first; that becomes a VerifyError,
          // so the caller sees a failed relay and RequestFailed instead of a hang.
          co_return make_err(core::VerifyError::https_error("Play Integrity verification timed out"));
        }(client, std::move(token), std::move(nonce), deadline);
      });
}

}  // namespace

// Fetches a Play Integrity nonce from the registry and hands it to the host as JSON. Argument
// checks, error mapping and logging come from relay_nonce_export, with a 10 s client time-out.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_integrity_nonce(KavroVerifyHandle* handle, uint8_t** result_json,
                                                                     size_t* result_len) {
  return guarded("kavro_verify_get_integrity_nonce", [&]() -> int32_t {
    return relay_nonce_export(
        handle, "kavro_verify_get_integrity_nonce", kNonceTimeout, "integrity", "Play Integrity",
        [](const core::RegistryClient& client) { return core::get_integrity_nonce(client); }, result_json, result_len);
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_verify_integrity_token(KavroVerifyHandle* handle, const char* token,
                                                                        const char* nonce, uint8_t** result_json,
                                                                        size_t* result_len) {
  return guarded("kavro_verify_verify_integrity_token", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_verify_integrity_token called");
    // A null result from validate_handle gives -1 before any pointer argument is examined.
    KavroVerifyHandle* h = validate_handle(handle);
    if (!h) {
      KLOG_ERROR(kTarget, "verify_integrity_token: invalid handle");
      return InvalidArgument;
    }
    KLOG_DEBUG(kTarget, "verify_integrity_token: handle validated");
    KLOG_DEBUG(kTarget, "verify_integrity_token: ptr addresses - token={}, nonce={}, result_json={}, result_len={}",
               addr(token), addr(nonce), addr(result_json), addr(result_len));
    // The pointer arguments are checked in this order; the first one validate_ptr_arg rejects ends
    // the call with -1 and is named in the log.
    for (const auto& [ptr, name] : {std::pair<const void*, const char*>{token, "token"}, {nonce, "nonce"},
                                    {result_json, "result_json"}, {result_len, "result_len"}}) {
      if (auto bad = validate_ptr_arg(ptr, name)) {
        KLOG_ERROR(kTarget, "verify_integrity_token: {}", *bad);
        return InvalidArgument;
      }
    }
    KLOG_DEBUG(kTarget, "verify_integrity_token: all pointers validated");

    KLOG_DEBUG(kTarget, "verify_integrity_token: about to parse token string");
    KLOG_DEBUG(kTarget, "verify_integrity_token: token ptr = {}", addr(token));
    // The token is read up to its NUL with a bound of 65536, while the nonce below uses
    // read_bounded_c_str's default bound; an error from either gives -1.
    const BoundedText token_text = read_bounded_c_str(token, 65536);
    if (token_text.error) {
      KLOG_ERROR(kTarget, "verify_integrity_token: invalid token string: {}", *token_text.error);
      return InvalidArgument;
    }
    KLOG_DEBUG(kTarget, "verify_integrity_token: token parsed, len={}", token_text.text.size());
    KLOG_DEBUG(kTarget, "verify_integrity_token: about to parse nonce string");
    KLOG_DEBUG(kTarget, "verify_integrity_token: nonce ptr = {}", addr(nonce));
    const BoundedText nonce_text = read_bounded_c_str(nonce);
    if (nonce_text.error) {
      KLOG_ERROR(kTarget, "verify_integrity_token: invalid nonce string: {}", *nonce_text.error);
      return InvalidArgument;
    }
    KLOG_DEBUG(kTarget, "verify_integrity_token: nonce parsed, len={}", nonce_text.text.size());
    KLOG_DEBUG(kTarget, "verify_integrity_token: checking if strings are empty");
    KLOG_DEBUG(kTarget, "verify_integrity_token: strings validated, about to log info");
    // Only the first 16 bytes of the nonce, cut at a character boundary, reach the log; for the
    // token only its length is logged.
    KLOG_INFO(kTarget, "Verifying Play Integrity token (len={}, nonce={}...)", token_text.text.size(),
              log_prefix16(nonce_text.text));
    KLOG_DEBUG(kTarget, "verify_integrity_token: info logged, proceeding to HTTP");

    auto relayed = run_integrity_token_verification(*h, std::string(token_text.text), std::string(nonce_text.text));
    // An empty result means the call could not block on the runtime, which gives -99 rather than a
    // verification failure.
    if (!relayed) return InternalError;
    KLOG_DEBUG(kTarget, "verify_integrity_token: unwrapping result");
    if (!*relayed) {
      std::string message = fmt::format("Failed to verify integrity token: {}", relayed->error().to_string());
      KLOG_ERROR(kTarget, "{}", message);
      // A failed relay is cached as an android failure entry for later attestation reads. Whether
      // caching succeeds only affects the debug line; the result is RequestFailed either way.
      if (store_device_attestation(h->device_attestation_cache,
                                   {"android", false, "Play Integrity verification failed", std::move(message)})) {
        KLOG_DEBUG(kTarget, "verify_integrity_token: cached failure result");
      }
      return RequestFailed;
    }
    const core::IntegrityVerifyResponse& response = **relayed;
    KLOG_DEBUG(kTarget, "verify_integrity_token: got successful response");
    KLOG_DEBUG(kTarget, "verify_integrity_token: calling response.summary()");
    std::string summary = core::summarize_integrity_verdict(response);
    KLOG_INFO(kTarget, "Play Integrity verification: {}", summary);

    KLOG_DEBUG(kTarget, "verify_integrity_token: about to access device_attestation_cache");
    KLOG_DEBUG(kTarget, "verify_integrity_token: handle_ref ptr = {}", addr(h));
    KLOG_DEBUG(kTarget, "verify_integrity_token: cache field addr = {}", addr(&h->device_attestation_cache));
    // A successful relay overwrites the cache with the registry's verdict, which may itself be
    // unverified. A poisoned lock only logs a warning, and the response is still returned.
    if (auto cache = h->device_attestation_cache.write()) {
      KLOG_DEBUG(kTarget, "verify_integrity_token: got cache lock");
      DeviceAttestationCache entry{"android", response.verified, std::move(summary), response.error};
      KLOG_DEBUG(kTarget, "verify_integrity_token: created cache entry");
      **cache = std::move(entry);
      KLOG_DEBUG(kTarget, "verify_integrity_token: cache updated");
    } else {
      KLOG_WARN(kTarget, "Could not cache attestation result (mutex poisoned): {}", kPoisonedLockText);
    }

    // The host receives the whole response as JSON bytes, not only the summary.
    const std::string json = json::to_json(response);
    if (!copy_out(as_bytes(json), result_json, result_len)) {
      KLOG_ERROR(kTarget, "verify_integrity_token: malloc failed for {} bytes", json.size());
      return InternalError;
    }
    return Success;
  });
}
