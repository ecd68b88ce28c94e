// Deadlines decided by the clock.
//
// A bounded call fixes its deadline as a point of the monotonic clock when it starts, before it
// builds a client or sends anything. What the bounded operation produces, its value or the
// exception it throws, counts only when it was produced strictly before that point; whatever is
// produced at or after it is the time-out. So the outcome never rests on which of two handlers a
// busy executor happens to run first, nor on how late a produced outcome is handed over: an
// inner time-out of the same length (a client's request time-out) starts after the deadline was
// fixed, ends at or after it, and is reported as the time-out, on every executor and at any load.
//
//   const Deadline d = Deadline::from_now(timeout);        // first, before any work
//   std::optional<R> r = co_await run_until(op(), d);      // empty: the time-out
//
// The moment is stamped by the operation's own coroutine when it returns its value or throws
// (not by a waiter that may wake late). A thread outside the work waits through a Handover,
// where the work stamps its outcome under the lock the waiter decides under.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavro/common/forced_unwind.hpp"
#include "kavro/core/dns/spawned_task.hpp"

namespace kavro::core {

// What an operation produced, its value or the exception it threw, and the moment it did.
template <class T>
struct Finished {
  std::variant<T, std::exception_ptr> outcome;
  std::chrono::steady_clock::time_point at;

  // The value; rethrows the exception.
  T take() && {
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
    return std::move(std::get<T>(outcome));
  }
};

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) noexcept : at_(at) {}

  // The deadline `limit` from now; a limit past the clock's range never passes.
  static Deadline from_now(Clock::duration limit) noexcept {
    const Clock::time_point now = Clock::now();
    if (limit > Clock::time_point::max() - now) return Deadline(Clock::time_point::max());
    return Deadline(now + limit);
  }

  Clock::time_point at() const noexcept { return at_; }

  // Strictly before: something finished exactly at the deadline did not make it.
  bool met_by(Clock::time_point finished_at) const noexcept { return finished_at < at_; }

  // The value produced in time; empty for anything produced at or after the deadline. An
  // exception thrown in time is rethrown.
  template <class T>
  std::optional<T> admit(Finished<T>&& f) const {
    if (!met_by(f.at)) return std::nullopt;
    return std::optional<T>(std::move(f).take());
  }

 private:
  Clock::time_point at_;
};

// Runs `op` to its end: its value, or the exception it threw. Thread cancellation is passed on
// (it cannot leave a coroutine; see spawned_task.hpp).
template <class T>
asio::awaitable<std::variant<T, std::exception_ptr>> outcome_of(asio::awaitable<T> op) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(op);
  } catch (...) {
    KAVRO_RETHROW_FORCED_UNWIND();
    failure = std::current_exception();
  }
  co_return failure;
}

// Runs `op` and stamps the moment it returned its value or threw.
template <class T>
asio::awaitable<Finished<T>> stamp_finish(asio::awaitable<T> op) {
  std::variant<T, std::exception_ptr> outcome = co_await outcome_of(std::move(op));
  co_return Finished<T>{std::move(outcome), Deadline::Clock::now()};
}

// Waits for `op`, which stamps its own finish, until `deadline`: its value when it was produced
// strictly before the deadline, otherwise empty; an exception it stamped before the deadline is
// rethrown. An outcome is judged by its stamp whichever completion this race sees first, so one
// produced just in time still counts when the timer's handler happens to run before it, and one
// produced at or after the deadline is the time-out when it is seen first. On expiry `op` is
// cancelled and dropped (tasks it spawned are not). An exception that `op` throws without a
// stamp ends the race with it unless the expired timer called `op` off; this race being called
// off ends it with the cancellation. The race runs on a strand of its own (on_own_strand), so it
// is safe on a pool of threads.
template <class T>
asio::awaitable<std::optional<T>> await_until(asio::awaitable<Finished<T>> op, Deadline deadline) {
  co_return co_await on_own_strand(
      [](asio::awaitable<Finished<T>> op, Deadline deadline) -> asio::awaitable<std::optional<T>> {
        const auto ex = co_await asio::this_coro::executor;
        // Held in an optional: a spawned coroutine's value must be default-constructible.
        auto held = [](asio::awaitable<Finished<T>> op) -> asio::awaitable<std::optional<Finished<T>>> {
          co_return co_await std::move(op);
        };
        asio::steady_timer timer(ex, deadline.at());
        auto [order, failure, finished, expiry] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, held(std::move(op)), asio::experimental::deferred),
                timer.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        const asio::cancellation_state called_off = co_await asio::this_coro::cancellation_state;
        if (called_off.cancelled() != asio::cancellation_type::none) {
          if (failure) std::rethrow_exception(failure);
          throw std::system_error(asio::error::operation_aborted);
        }
        if (!failure) co_return deadline.admit(std::move(*finished));
        // Thrown without a stamp: on its own before the deadline, or called off by the expired
        // timer.
        if (order[0] == 0 || expiry) std::rethrow_exception(failure);
        co_return std::nullopt;
      }(std::move(op), deadline));
}

// Runs `op` until `deadline`: its value when it finished strictly before the deadline.
template <class T>
asio::awaitable<std::optional<T>> run_until(asio::awaitable<T> op, Deadline deadline) {
  return await_until(stamp_finish(std::move(op)), deadline);
}

// Runs `op` under a deadline of `limit` counted from the moment this call is awaited, before
// `op` has done anything.
template <class T>
asio::awaitable<std::optional<T>> run_with_deadline(asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  const Deadline deadline = Deadline::from_now(std::chrono::duration_cast<Deadline::Clock::duration>(limit));
  co_return co_await run_until(std::move(op), deadline);
}

// The outcome of work running on an executor, for a thread outside it that waits with a
// deadline. The work stamps its outcome under the handover's lock at the moment it produces it
// (hand_over_when_done), and the waiter decides under the same lock: the verdict depends on that
// moment alone, never on when the waiter wakes or how long the work's thread took to get there.
// One waiter; shared by the work and the waiter.
template <class T>
class Handover {
 public:
  // From the work: its outcome, stamped now. False when the waiter had already given up; the
  // outcome is then dropped.
  bool hand_over(std::variant<T, std::exception_ptr> outcome) {
    std::unique_lock lock(mutex_);
    if (given_up_) return false;
    end_.emplace(Finished<T>{std::move(outcome), Deadline::Clock::now()});
    lock.unlock();
    ready_.notify_all();
    return true;
  }

  // From the thread outside: the work's value when it was produced strictly before `deadline`,
  // otherwise empty (and an outcome handed over later is dropped). Rethrows what the work threw
  // before the deadline. An outcome handed over after the deadline was stamped after it, since
  // this waiter looked at or after the deadline, under the lock, before giving up.
  std::optional<T> wait_until(const Deadline& deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline.at(), [this] { return end_.has_value(); });
    given_up_ = true;
    if (!end_) return std::nullopt;
    Finished<T> end = std::move(*end_);
    end_.reset();
    lock.unlock();
    return deadline.admit(std::move(end));
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Finished<T>> end_;
  bool given_up_ = false;
};

// Runs `op` to its end and hands its value, or what it threw, to `handover`.
template <class T>
asio::awaitable<void> hand_over_when_done(asio::awaitable<T> op, std::shared_ptr<Handover<T>> handover) {
  std::variant<T, std::exception_ptr> outcome = co_await outcome_of(std::move(op));
  (void)handover->hand_over(std::move(outcome));
}

}  // namespace kavro::core
