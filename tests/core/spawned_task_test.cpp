// Tasks with join handles and deadlines: abnormal ends, dropped handles, expiry.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "kavro/core/deadline.hpp"
#include "kavro/core/dns/spawned_task.hpp"

namespace kavro::core {
namespace {

using namespace std::chrono_literals;

// Suspends on a steady timer for d and then yields value, so a test can make a task end after a
// known delay.
asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

// Throws only after one timer wait, so the exception leaves the task after it has suspended, not
// while it is being started.
asio::awaitable<int> throws() {
  co_await sleep_then(1ms, 0);
  throw std::runtime_error("boom");
}

template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> aw) {
  // fut.get() rethrows anything that escaped aw, so a failing test body surfaces as an exception
  // here.
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();  // returns when every task, also the detached ones, has ended
  return fut.get();
}

TEST(SpawnedTask, ReportsAnAbnormalEndAsAPanic) {
  asio::io_context ctx;
  auto end = run(ctx, []() -> asio::awaitable<TaskEnd<int>> {
    // The exception thrown inside throws() must come back from join() as the error text "panic:
    // boom", not propagate out of the awaiting coroutine.
    auto h = spawn_task<int>(co_await asio::this_coro::executor, [] { return throws(); });
    co_return co_await h.join();
  }());
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "panic: boom");
}

TEST(SpawnedTask, RunsOnAfterItsHandleIsDroppedAndAfterADeadline) {
  asio::io_context ctx;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto late = run(ctx, [](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<std::optional<TaskEnd<int>>> {
    const auto ex = co_await asio::this_coro::executor;
    {
      // This handle is destroyed when the block closes, long before the task's 50 ms wait ends;
      // the finished flag shows the task still ran to completion.
      auto dropped = spawn_task<int>(ex, [flag]() -> asio::awaitable<int> {
        co_await sleep_then(50ms, 0);
        flag->store(true);
        co_return 1;
      });
    }
    auto slow = spawn_task<int>(ex, [] { return sleep_then(200ms, 2); });
    // The 20 ms deadline ends before the 200 ms sleep, so the result is an empty optional.
    co_return co_await run_with_deadline(slow.join(), 20ms);
  }(finished));
  EXPECT_FALSE(late.has_value());
  EXPECT_TRUE(finished->load());
}

TEST(SpawnedTask, DeadlineLetsAFasterOperationThrough) {
  asio::io_context ctx;
  // The 1 ms operation ends well inside 5 s, so the deadline wraps its value 7 in an optional.
  EXPECT_EQ(run(ctx, run_with_deadline(sleep_then(1ms, 7), 5s)), std::optional<int>(7));
}

}  // namespace
}  // namespace kavro::core
