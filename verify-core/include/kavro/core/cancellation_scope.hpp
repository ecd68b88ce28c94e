// A piece of asynchronous work that can be called off as a whole: every coroutine started on the
// scope's executor, every task those coroutines spawn on it, and every line they log.
//
//   auto scope = CancellationScope::create(asio::make_strand(io));
//   asio::co_spawn(scope->executor(), work(), asio::bind_cancellation_slot(scope->new_slot(), handler));
//   ...
//   scope->stop();                                   // from any thread
//   scope->wait_until_cancelled(now + 2s);          // from a thread outside the work
//
// stop() silences the work's log lines at once and then fires asio's terminal cancellation on the
// scope's strand: requests and timers in flight complete as cancelled, and each coroutine of the
// work ends with asio::error::operation_aborted at its next co_await. The work owns what it
// touches (the executor holds the scope, the scope holds the cancellation signals), so nothing it
// references goes away before its last coroutine has.
//
// Work that spawns tasks of its own (asio::co_spawn on `co_await asio::this_coro::executor`)
// binds them to scope_cancellation_slot(executor), so they are called off with the work even when
// their spawner no longer waits for them. A scope created on another scope's executor is a part
// of that scope: it shares its strand and stops when it stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "kavro/common/log_gate.hpp"

namespace kavro::core {

class CancellationScope;

// The executor of a scope: runs each handler on the scope's strand, inside the scope's log gate,
// after applying a cancellation that stop() asked for and that has not reached the strand yet.
class ScopeExecutor {
 public:
  ScopeExecutor(std::shared_ptr<CancellationScope> scope, asio::any_io_executor inner) noexcept
      : scope_(std::move(scope)), inner_(std::move(inner)) {}

  const std::shared_ptr<CancellationScope>& scope() const noexcept { return scope_; }
  const asio::any_io_executor& inner() const noexcept { return inner_; }

  template <class Property>
    requires asio::can_query<const asio::any_io_executor&, Property>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }
  template <class Property>
    requires asio::can_require<const asio::any_io_executor&, Property>::value
  ScopeExecutor require(const Property& p) const {
    return ScopeExecutor(scope_, asio::require(inner_, p));
  }
  template <class Property>
    requires asio::can_prefer<const asio::any_io_executor&, Property>::value
  ScopeExecutor prefer(const Property& p) const {
    return ScopeExecutor(scope_, asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const;

  friend bool operator==(const ScopeExecutor& a, const ScopeExecutor& b) noexcept {
    return a.scope_ == b.scope_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const ScopeExecutor& a, const ScopeExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<CancellationScope> scope_;
  asio::any_io_executor inner_;
};

class CancellationScope : public std::enable_shared_from_this<CancellationScope> {
 public:
  // A scope running on a strand of its own over `ex`; when `ex` is another scope's executor, a
  // part of that scope, on its strand. A part of a stopped scope starts stopped.
  static std::shared_ptr<CancellationScope> create(const asio::any_io_executor& ex);

  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  asio::any_io_executor executor();

  // A cancellation slot for one operation started on the scope's executor; stop() fires it.
  asio::cancellation_slot new_slot();

  // Calls off the work, and every part created on its executor, from any thread: closes its
  // log gate (waiting for lines already being delivered) and has the cancellation fired on the
  // strand. Idempotent.
  void stop();
  bool stopped() const noexcept { return stopped_.load(); }

  // After stop(), from a thread that does not run the scope's strand: waits until the
  // cancellation has been fired on the strand, which happens as soon as the handler running
  // there (if any) yields. False when `until` came first.
  bool wait_until_cancelled(std::chrono::steady_clock::time_point until);

  // The scope whose executor `ex` is, or null.
  static std::shared_ptr<CancellationScope> of(const asio::any_io_executor& ex);

  // Runs one handler of the scope's work; called by ScopeExecutor on the strand.
  template <class F>
  void run_handler(F& f) {
    if (stopped_.load()) fire_pending();
    log::GateScope gate(&gate_);
    std::move(f)();
  }

 private:
  CancellationScope() = default;
  // On the strand: fires every signal not fired yet.
  void fire_pending();

  std::shared_ptr<CancellationScope> parent_;
  asio::any_io_executor strand_;  // fires the cancellation; shared with the parent
  asio::any_io_executor inner_;   // where handlers go: the strand, or the parent's executor
  std::atomic<bool> stopped_{false};
  log::Gate gate_;

  std::mutex mutex_;
  std::condition_variable fired_cv_;
  bool fired_ = false;
  std::size_t fired_count_ = 0;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
  std::vector<std::weak_ptr<CancellationScope>> parts_;
};

template <class F>
void ScopeExecutor::execute(F&& f) const {
  inner_.execute([scope = scope_, f = std::forward<F>(f)]() mutable { scope->run_handler(f); });
}

// Ends the calling coroutine with asio::error::operation_aborted when it has been cancelled, or
// when the scope it runs in has been stopped and the cancellation is still on its way: a called-off
// operation then neither logs its outcome nor goes on to its next request.
asio::awaitable<void> end_if_cancelled();

// A slot that the scope of `ex` fires when it stops; an unconnected slot when `ex` belongs to no
// scope. For tasks spawned on `ex` that nobody may be waiting for.
asio::cancellation_slot scope_cancellation_slot(const asio::any_io_executor& ex);

}  // namespace kavro::core
