// Deadlines decided by the clock.
//
// A bounded call fixes its deadline as a point of the monotonic clock when it starts, before it
// builds a client or sends anything. What the bounded operation produces counts only when the
// operation finished strictly before that point; whatever finishes at or after it is the
// time-out. So the outcome never rests on which of two handlers a busy executor happens to run
// first: an inner time-out of the same length (a client's request time-out) starts after the
// deadline was fixed, ends at or after it, and is reported as the time-out, on every executor
// and at any load.
//
//   const Deadline d = Deadline::from_now(timeout);        // first, before any work
//   std::optional<R> r = co_await run_until(op(), d);      // empty: the time-out
//
// The finish is stamped by the operation's own coroutine when it returns its value (not by a
// waiter that may wake late), and an exception (its caller called off) is passed on as it comes.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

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

#include "kavro/core/dns/spawned_task.hpp"

namespace kavro::core {

// The value an operation produced and the moment it did.
template <class T>
struct Finished {
  T value;
  std::chrono::steady_clock::time_point at;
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

  template <class T>
  std::optional<T> admit(Finished<T>&& f) const {
    if (!met_by(f.at)) return std::nullopt;
    return std::optional<T>(std::move(f.value));
  }

 private:
  Clock::time_point at_;
};

// Runs `op` and stamps the moment it returned its value.
template <class T>
asio::awaitable<Finished<T>> stamp_finish(asio::awaitable<T> op) {
  T value = co_await std::move(op);
  const auto at = Deadline::Clock::now();
  co_return Finished<T>{std::move(value), at};
}

// Waits for `op`, which stamps its own finish, until `deadline`: its value when it finished
// strictly before the deadline, otherwise empty. A value is judged by its stamp whichever
// completion this race sees first, so one produced just in time still counts when the timer's
// handler happens to run before it, and one produced at or after the deadline is the time-out
// when it is seen first. On expiry `op` is cancelled and dropped (tasks it spawned are not). An
// exception of `op`, or this race being called off, ends it with that exception. The race runs
// on a strand of its own (on_own_strand), so it is safe on a pool of threads.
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
        // Thrown on its own before the deadline, or called off by the expired timer.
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

// From a thread outside the work: waits for a stamped result until `deadline`. A waiter that
// wakes late finds the result ready but judges it by its stamp, so a run that finished after
// the deadline is the time-out here too. Rethrows what the work threw.
template <class T>
std::optional<T> wait_until(std::future<Finished<T>>& finished, const Deadline& deadline) {
  if (finished.wait_until(deadline.at()) != std::future_status::ready) return std::nullopt;
  return deadline.admit(finished.get());
}

}  // namespace kavro::core
