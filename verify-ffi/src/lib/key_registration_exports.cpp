// kavro_verify_await_key_registration: polls the registry until the agent key shows as active.
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <string>

#include "ffi_support.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/registry/fallback_registry_client.hpp"
#include "kavro/core/runtime.hpp"
#include "kavro/core/unified/attestation_run.hpp"

namespace kavro::ffi {
namespace {

using Clock = std::chrono::steady_clock;

// At most five registry checks. Pauses come only between checks, so there are at most four
// one-second pauses before "pending".
constexpr int kMaxRegistrationAttempts = 5;
// Passed to the fallback registry client as its request timeout.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kPause = std::chrono::seconds(1);

// Milliseconds since start on the steady clock; the now < start guard returns 0 instead of
// converting a negative count to unsigned.
std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The result texts are written by formatting, members separated by ", ".
std::string error_text(std::string_view error, std::string_view fingerprint, std::uint64_t ms) {
  // Doubled braces are literal braces under fmt, so ("runtime_error", "ab12", 40) gives {"status":
  // "error", "error": "runtime_error", "fingerprint": "ab12", "elapsed_ms": 40}.
  return fmt::format(R"({{"status": "error", "error": "{}", "fingerprint": "{}", "elapsed_ms": {}}})", error, fingerprint,
                     ms);
}

// The full attestation's reading of the same answer decides: only a key it would report as
// "active" ends the wait. A revoked or rotated key, or a status it does not know ("KEY_INACTIVE",
// "revoked (was active)"), is a check that did not find the key active.
bool is_active(const core::KeyVerificationResponse& r) { return core::key_status_from_response(r) == "active"; }

// Runs on the export's one-thread runtime and produces exactly one of three JSON texts: "active"
// with the attempt number, "error" when no client can be made, or "pending" once all attempts are
// used.
asio::awaitable<std::string> poll_key_registration(std::string fingerprint, Clock::time_point start) {
  const auto net = core::https::network_settings();
  auto client = core::new_fallback_registry_client(net.registry_url, net.registry_fallback_urls(), kRequestTimeout);
  // A client that cannot be created ends the poll at once, without retrying.
  if (!client) {
    KLOG_ERROR(kTarget, "Failed to create registry client: {}", client.error().to_string());
    co_return error_text("client_init_failed", fingerprint, elapsed_ms(start));
  }
  for (int attempt = 1; attempt <= kMaxRegistrationAttempts; ++attempt) {
    KLOG_EVENT(log::Level::Debug, kTarget, "Checking registry for key", log::Field{"attempt", log::num(attempt)},
               log::Field{"fingerprint", log::str(fingerprint)});
    // A failed request counts as a used attempt, the same as an answer that is not active.
    auto r = co_await client->verify_key_with_fallback(fingerprint);
    if (!r) {
      KLOG_EVENT(log::Level::Warn, kTarget, "Registry check failed, will retry", log::Field{"attempt", log::num(attempt)},
                 log::Field{"error", log::str(r.error().to_string())});
    } else {
      KLOG_EVENT(log::Level::Info, kTarget, "Registry key check result", log::Field{"attempt", log::num(attempt)},
                 log::Field{"status", log::str(r->status)}, log::Field{"found", log::num(r->found)},
                 log::Field{"fingerprint", log::str(fingerprint)}, log::Field{"elapsed_ms", log::num(elapsed_ms(start))});
      // Only an active key ends the loop early; for example, a key found active on the third check
      // reports "attempts": 3.
      if (is_active(*r)) {
        co_return fmt::format(R"({{"status": "active", "fingerprint": "{}", "elapsed_ms": {}, "attempts": {}}})",
                              fingerprint, elapsed_ms(start), attempt);
      }
    }
    // No pause follows the last attempt, so "pending" is returned straight after the fifth check.
    if (attempt < kMaxRegistrationAttempts) {
      // The timer is built on the coroutine's own executor, so the wait runs on the runtime that
      // spawned the poll.
      asio::steady_timer pause(co_await asio::this_coro::executor, kPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  const std::uint64_t ms = elapsed_ms(start);
  KLOG_EVENT(log::Level::Warn, kTarget, "Key registration timeout (5s), returning pending",
             log::Field{"fingerprint", log::str(fingerprint)}, log::Field{"elapsed_ms", log::num(ms)});
  co_return fmt::format(R"({{"status": "pending", "fingerprint": "{}", "elapsed_ms": {}, "attempts": {}}})", fingerprint,
                        ms, kMaxRegistrationAttempts);
}

}  // namespace
}  // namespace kavro::ffi

using namespace kavro::ffi;  // NOLINT

// Blocks the calling thread for the whole poll. Every outcome that gets as far as a fingerprint is
// returned as Success with a JSON status in result_out; only gate, argument and copy failures
// return other codes.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_await_key_registration(KavroVerifyHandle* handle, char** result_out) {
  return guarded("await_key_registration", [&]() -> int32_t {
    // The gate is checked before the arguments, so during an attestation even a null handle gets
    // AttestationInProgress.
    if (refuse_during_attestation("await_key_registration", GateText::Long)) return AttestationInProgress;
    if (!handle || !result_out) {
      KLOG_ERROR(kTarget, "await_key_registration: null handle or result_out");
      return InvalidArgument;
    }
    const auto start = Clock::now();
    // If the copy fails, result_out is left untouched and InternalError is returned.
    const auto store = [&](const std::string& text) -> int32_t {
      char* out = copy_c_string(text);
      if (!out) return InternalError;
      *result_out = out;
      return Success;
    };
    // There are two layers: the outer value is empty when the call failed inside catch_panic,
    // which gives InternalError; the inner value is empty when no key is loaded, which is still
    // Success with an error JSON.
    auto pub = catch_panic("await_key_registration", [&] { return handle->ed25519_signer.get_public_key(); });
    if (!pub) return InternalError;
    if (!*pub) {
      KLOG_ERROR(kTarget, "await_key_registration: no key loaded");
      return store(R"({"status": "error", "error": "no_key_loaded", "elapsed_ms": 0})");
    }
    // The SHA-256 hex of the public key bytes; the manifest cache stores its key fingerprint in
    // the same form.
    const std::string fingerprint = kavro::core::sha256_hex(**pub);
    KLOG_EVENT(kavro::log::Level::Info, kTarget, "Awaiting key registration in registry (max 5s)",
               kavro::log::Field{"fingerprint", kavro::log::str(fingerprint)});

    // A runtime that cannot be created is reported as "runtime_error" JSON, not as an error code.
    std::unique_ptr<kavro::core::Runtime> rt;
    try {
      rt = std::make_unique<kavro::core::Runtime>(1);
    } catch (const std::system_error& e) {
      KLOG_ERROR(kTarget, "await_key_registration: failed to create runtime: {}", e.what());
      return store(error_text("runtime_error", fingerprint, elapsed_ms(start)));
    }
    // use_future lets this thread wait in get() while the coroutine runs on the runtime's thread;
    // an exception from the coroutine is rethrown by get().
    auto done = asio::co_spawn(rt->context(), poll_key_registration(fingerprint, start), asio::use_future);
    std::string text = done.get();
    // The runtime is shut down and released before the text is copied out, so its thread does not
    // outlive the call.
    rt->shutdown();
    rt.reset();
    return store(text);
  });
}
