// The primary registry first, then the regional fallbacks (US, then EU), with one rate-limit
// cooldown shared by every copy of the client and every call made through it.
//
// A 404 from any registry ends the chain; a 429 raises the cooldown and moves on; any other
// failure moves on. Before each attempt the call waits out the cooldown (at most 30 s per wait)
// on an asio timer of the awaiting executor: nothing blocks a thread, and no lock is held.
// Cancelling the awaiting coroutine (asio's per-operation cancellation, or stopping the
// CancellationScope it runs in) ends a cooldown wait or a request in flight, and the chain then
// ends with asio::error::operation_aborted: no further line, no further endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kavro/core/registry/registry_client.hpp"

namespace kavro::core {

inline constexpr std::uint64_t kMaxCooldownWaitMs = 30000;

struct FallbackRegistryClient {
  RegistryClient primary;
  std::vector<RegistryClient> fallbacks;  // those that could be built, in the order given
  // Wall-clock milliseconds since the Unix epoch before which no attempt starts; 0: none.
  std::shared_ptr<std::atomic<std::uint64_t>> cooldown_until_ms;

  asio::awaitable<Result<KeyVerificationResponse, VerifyError>> verify_key_with_fallback(std::string fingerprint) const;
  asio::awaitable<Result<BinaryManifest, VerifyError>> get_binary_manifest_with_fallback(std::string project,
                                                                                         std::string version) const;
  asio::awaitable<Result<FunctionManifest, VerifyError>> get_function_manifest_with_fallback(std::string project,
                                                                                             std::string version,
                                                                                             std::string target) const;
  asio::awaitable<Result<BuildRecord, VerifyError>> get_build_by_version_with_fallback(std::string project,
                                                                                       std::string version) const;

  // Waits out the cooldown, if any, once and for at most 30 s.
  asio::awaitable<void> honor_rate_limit_cooldown() const;
  // Raises the deadline to now + the delay (1 s when absent); never lowers it.
  void raise_rate_limit_cooldown(std::optional<std::uint64_t> retry_after_secs) const;
};

// Fails only when the primary cannot be built; fallbacks that cannot be built are left out.
Result<FallbackRegistryClient, VerifyError> new_fallback_registry_client(std::string_view primary_url,
                                                                         const std::vector<std::string>& fallback_urls,
                                                                         std::chrono::nanoseconds timeout);

// The wall clock in milliseconds since the Unix epoch (0 before it, saturating).
std::uint64_t now_ms();

}  // namespace kavro::core
