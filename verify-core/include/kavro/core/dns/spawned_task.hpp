// Tasks spawned on an asio executor with a join handle, and races run on a strand of their own
// (deadline.hpp bounds an operation by the clock).
//
// A spawned task owns everything it uses: its inputs are moved into its own frame and its
// result goes through a channel shared with the handle, so a caller may drop the handle (or be
// cancelled while joining) and the task still runs to its end without touching freed state.
// Only calling off the whole work it belongs to (CancellationScope) cancels a task.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavro/common/forced_unwind.hpp"
#include "kavro/common/result.hpp"
#include "kavro/core/cancellation_scope.hpp"
#include "kavro/core/span_executor.hpp"

namespace kavro::core {

// The end of a task: its value, or "panic: " and a description of how it ended abnormally.
template <class T>
using TaskEnd = Result<T, std::string>;

template <class T>
class JoinHandle {
 public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, TaskEnd<T>)>;
  explicit JoinHandle(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  // Waits for the task's end. Cancelling the wait leaves the task running.
  asio::awaitable<TaskEnd<T>> join() { co_return co_await channel_->async_receive(asio::use_awaitable); }

 private:
  std::shared_ptr<Channel> channel_;
};

// Starts `make()` (a callable returning asio::awaitable<T>) as a task of its own on `ex`,
// inside the log spans open where it is started.
template <class T, class MakeAwaitable>
JoinHandle<T> spawn_task(const asio::any_io_executor& ex, MakeAwaitable make) {
  auto channel = std::make_shared<typename JoinHandle<T>::Channel>(ex, 1);
  asio::co_spawn(
      with_current_spans(ex),
      [channel, make = std::move(make)]() mutable -> asio::awaitable<void> {
        std::optional<TaskEnd<T>> end;
        // Thread cancellation is passed on here as everywhere in the library, but it cannot
        // leave a coroutine: asio's frames keep std::current_exception(), which is empty for
        // it, so a thread ended by a log callback called from inside a coroutine still aborts
        // the process.
        try {
          end.emplace(co_await make());
        } catch (const std::exception& e) {
          end.emplace(make_err(std::string("panic: ") + e.what()));
        } catch (...) {
          KAVRO_RETHROW_FORCED_UNWIND();
          end.emplace(make_err(std::string("panic: task ended by an unknown exception")));
        }
        channel->try_send(asio::error_code{}, std::move(*end));
      },
      asio::bind_cancellation_slot(scope_cancellation_slot(ex), asio::detached));
  return JoinHandle<T>(std::move(channel));
}

// Runs `op` as a coroutine of its own on a strand of its own over the caller's executor. asio's
// awaitable operators (|| and &&) cancel the losing branch from the thread the winner completes
// on, and a branch's cancellation slot is not safe against its own completion on another
// thread: a race run through this is safe on whatever executor the caller uses, a pool of many
// threads included. Cancellation of the caller reaches `op`.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> op) {
  const auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(op), asio::use_awaitable);
}

// "10s", "2.5s", "1.5ms", "250µs", "7ns": the shortest unit with a whole part, with the
// fraction's trailing zeros dropped.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace kavro::core
