/*
 * Runs each registry lookup against a primary registry and then against the fallback registries in
 * order, with one rate-limit cooldown shared among them. The four *_with_fallback methods wrap the
 * matching RegistryClient call in a lambda and pass it to chain. chain stops on success or on a
 * not-found answer, and logs any other failure before moving on to the next endpoint. A
 * rate-limited answer from any endpoint pushes the shared deadline forward, and chain sleeps until
 * that deadline before each attempt. Copies of a client share the deadline because it is held
 * through a shared_ptr to an atomic.
 */
#include "kavro/core/registry/fallback_registry_client.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <limits>

#include "kavro/common/log.hpp"
#include "kavro/core/cancellation_scope.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kTarget = kRegistryTarget;
// Saturation bound for delays and deadlines, so overflowing arithmetic clamps instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Renders an optional retry delay for the log lines, as "Some(30)" or "None".
std::string delay_text(const std::optional<std::uint64_t>& d) {
  return d ? "Some(" + std::to_string(*d) + ")" : "None";
}

// One chain for the four lookups: `op` runs the inner lookup on one registry; `label` names the
// request in the log lines.
template <class T>
asio::awaitable<Result<T, VerifyError>> chain(
    FallbackRegistryClient c, std::string label,
    std::function<asio::awaitable<Result<T, VerifyError>>(const RegistryClient&)> op) {
  // The wait applies before the primary too, so a rate limit seen by an earlier lookup also delays
  // this one. `c` is taken by value because the public methods return this awaitable before it
  // runs, so a reference to their object could dangle.
  co_await c.honor_rate_limit_cooldown();
  auto r = co_await op(c.primary);
  // A caller that was called off meanwhile gets no line and no further endpoint.
  co_await end_if_cancelled();
  // Success from the primary returns at once, with nothing logged.
  if (r) co_return r;
  {
    VerifyError& e = r.error();
    // Not found is treated as a final answer: no fallback is asked.
    if (e.kind == VerifyError::Kind::RegistryNotFound) {
      KLOG_INFO(kTarget, "Primary registry: {} not found ({}); skipping fallbacks", label, e.message);
      co_return r;
    }
    if (e.kind == VerifyError::Kind::RegistryRateLimited) {
      KLOG_WARN(kTarget, "Primary registry rate-limited for {} ({}): retry-after={}s", label, e.message,
                delay_text(e.retry_after));
      // Raised before the loop, so the first fallback's cooldown wait already sees this deadline.
      c.raise_rate_limit_cooldown(e.retry_after);
    } else {
      KLOG_WARN(kTarget, "Primary registry failed for {}: {}", label, e.to_string());
    }
  }
  // Fallbacks are tried in the order of the constructor's URLs, minus any whose client could not
  // be built.
  for (std::size_t i = 0; i < c.fallbacks.size(); ++i) {
    co_await c.honor_rate_limit_cooldown();
    auto f = co_await op(c.fallbacks[i]);
    // Same check as after the primary: a cancelled caller gets neither a log line nor the next
    // endpoint.
    co_await end_if_cancelled();
    if (f) {
      KLOG_INFO(kTarget, "Fallback[{}] succeeded for {}", i, label);
      co_return f;
    }
    VerifyError& e = f.error();
    if (e.kind == VerifyError::Kind::RegistryNotFound) {
      KLOG_INFO(kTarget, "Fallback[{}] also reports {} not found ({})", i, label, e.message);
      // A not-found from a fallback also ends the chain; later fallbacks are not tried.
      co_return f;
    }
    if (e.kind == VerifyError::Kind::RegistryRateLimited) {
      KLOG_WARN(kTarget, "Fallback[{}] rate-limited for {} ({}): retry-after={}s", i, label, e.message,
                delay_text(e.retry_after));
      c.raise_rate_limit_cooldown(e.retry_after);
    } else {
      KLOG_WARN(kTarget, "Fallback[{}] failed for {}: {}", i, label, e.to_string());
    }
  }
  // The individual errors reach only the logs. With no fallbacks, any primary failure other than
  // not-found ends here as well.
  co_return make_err(VerifyError::https_error("All registry endpoints failed for " + label));
}

// Zero means no deadline has been set. The deadline is read once, so a raise during the sleep is
// not seen until the next call. Example: a deadline 5000 ms ahead sleeps 5000 ms, or
// kMaxCooldownWaitMs if that is smaller.
asio::awaitable<void> honor(std::shared_ptr<std::atomic<std::uint64_t>> cooldown) {
  const std::uint64_t deadline = cooldown->load();
  if (deadline == 0) co_return;
  const std::uint64_t now = now_ms();
  if (deadline <= now) co_return;
  const std::uint64_t wait = std::min(deadline - now, kMaxCooldownWaitMs);
  KLOG_DEBUG(kTarget, "Honoring rate-limit cooldown: sleeping {}ms", wait);
  // The timer runs on the coroutine's own executor, so the sleep resumes in the caller's context.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(wait));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Deadlines are compared against this, so they are wall-clock milliseconds. A clock set before the
// epoch reads as 0.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

// honor takes its own copy of the shared_ptr, so the atomic outlives a client destroyed during the
// sleep.
asio::awaitable<void> FallbackRegistryClient::honor_rate_limit_cooldown() const { return honor(cooldown_until_ms); }

// A missing Retry-After counts as 1 second. Example: retry-after 30 with now at 1000 ms gives a
// candidate deadline of 31000.
void FallbackRegistryClient::raise_rate_limit_cooldown(std::optional<std::uint64_t> retry_after_secs) const {
  std::uint64_t delay = 1000;
  // Seconds too large to multiply by 1000 saturate to kMax instead of wrapping.
  if (retry_after_secs) delay = *retry_after_secs > kMax / 1000 ? kMax : *retry_after_secs * 1000;
  const std::uint64_t now = now_ms();
  const std::uint64_t candidate = delay > kMax - now ? kMax : now + delay;
  std::uint64_t current = cooldown_until_ms->load();
  // Only ever moves the deadline later: if another caller already stored a later one, the loop
  // ends without writing. A failed compare_exchange_weak reloads `current`, and the loop also
  // absorbs its spurious failures.
  while (current < candidate && !cooldown_until_ms->compare_exchange_weak(current, candidate)) {
  }
}

asio::awaitable<Result<KeyVerificationResponse, VerifyError>> FallbackRegistryClient::verify_key_with_fallback(
    std::string fingerprint) const {
  // The label holds the raw fingerprint and is used only in log lines and in the final error text.
  std::string label = "verify/key/" + fingerprint;
  return chain<KeyVerificationResponse>(*this, std::move(label), [fp = std::move(fingerprint)](const RegistryClient& r) {
    return r.verify_key_by_fingerprint(fp);
  });
}

asio::awaitable<Result<BinaryManifest, VerifyError>> FallbackRegistryClient::get_binary_manifest_with_fallback(
    std::string project, std::string version) const {
  // The project name is left out of the label; only the version appears.
  std::string label = "binary-manifest/" + version;
  return chain<BinaryManifest>(*this, std::move(label), [p = std::move(project), v = std::move(version)](const RegistryClient& r) {
    return r.get_binary_manifest(p, v);
  });
}

asio::awaitable<Result<FunctionManifest, VerifyError>> FallbackRegistryClient::get_function_manifest_with_fallback(
    std::string project, std::string version, std::string target) const {
  std::string label = "function-manifest/" + version + "/" + target;
  return chain<FunctionManifest>(
      *this, std::move(label),
      [p = std::move(project), v = std::move(version), t = std::move(target)](const RegistryClient& r) {
        return r.get_function_manifest(p, v, t);
      });
}

asio::awaitable<Result<BuildRecord, VerifyError>> FallbackRegistryClient::get_build_by_version_with_fallback(
    std::string project, std::string version) const {
  std::string label = "build/" + version;
  return chain<BuildRecord>(*this, std::move(label), [p = std::move(project), v = std::move(version)](const RegistryClient& r) {
    return r.get_build_by_version(p, v);
  });
}

// A bad primary URL fails the whole construction, but a fallback whose client cannot be built is
// dropped without any message. The cooldown starts at 0, meaning none.
Result<FallbackRegistryClient, VerifyError> new_fallback_registry_client(std::string_view primary_url,
                                                                         const std::vector<std::string>& fallback_urls,
                                                                         std::chrono::nanoseconds timeout) {
  auto primary = new_registry_client(primary_url, timeout);
  if (!primary) return make_err(std::move(primary).error());
  FallbackRegistryClient c{std::move(primary).value(), {}, std::make_shared<std::atomic<std::uint64_t>>(0)};
  for (const auto& url : fallback_urls) {
    auto f = new_registry_client(url, timeout);
    if (f) c.fallbacks.push_back(std::move(f).value());
  }
  return c;
}

}  // namespace kavro::core
