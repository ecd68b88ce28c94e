// Calling off asynchronous work as a whole: its coroutines, the tasks they spawned, and its lines.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "kavro/common/log.hpp"
#include "kavro/core/cancellation_scope.hpp"
#include "kavro/core/dns/spawned_task.hpp"
#include "kavro/core/runtime.hpp"
#include "log_recorder.hpp"
#include "wait_until.hpp"

namespace kavro::core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kavro_verify_core::cancellation_test";

bool logged(const std::string& message) {
  for (const auto& e : test::LogRecorder::events())
    if (e.message == message) return true;
  return false;
}

// Sets its flag when the frame that holds it goes, however the coroutine ends.
struct EndMark {
  std::atomic<bool>* ended;
  ~EndMark() { ended->store(true); }
};

// Waits long on a timer without throwing when cancelled, then logs: the line must not pass once
// the scope is stopped.
asio::awaitable<int> wait_then_log(std::string line, std::atomic<bool>* ended) {
  EndMark mark{ended};
  KLOG_INFO(kTarget, "{} started", line);
  asio::steady_timer t(co_await asio::this_coro::executor, 60s);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  KLOG_INFO(kTarget, "{}", line);
  co_return ec == asio::error::operation_aborted ? 1 : 0;
}

struct TaskLine {
  std::atomic<bool>* ended;
  asio::awaitable<int> operator()() const { return wait_then_log("task line", ended); }
};

// Spawns a task that it never joins (only the scope can call it off), then waits itself.
asio::awaitable<int> spawn_then_wait(std::atomic<bool>* task_ended, std::atomic<bool>* main_ended) {
  // The executor first, on a statement of its own: GCC 12 destroys temporaries of a full
  // expression that holds a co_await twice.
  const auto ex = co_await asio::this_coro::executor;
  (void)spawn_task<int>(ex, TaskLine{task_ended});
  co_return co_await wait_then_log("main line", main_ended);
}

// Holds its strand until released, logs, then waits long.
asio::awaitable<void> busy_then_wait(std::atomic<bool>* inside, const std::atomic<bool>* release) {
  inside->store(true);
  (void)test::wait_until([release] { return release->load(); });
  KLOG_INFO(kTarget, "busy line");
  asio::steady_timer t(co_await asio::this_coro::executor, 60s);
  co_await t.async_wait(asio::use_awaitable);
  KLOG_INFO(kTarget, "unreachable line");
}

class Scope : public ::testing::Test {
 protected:
  // Declared before the runtime: they outlive every coroutine that marks them.
  std::atomic<bool> main_ended_{false}, task_ended_{false};
  test::LogRecorder log_;
  Runtime rt_{2};
};

TEST_F(Scope, StopEndsTheWorkAndTheTasksItSpawnedWithoutAFurtherLine) {
  auto scope = CancellationScope::create(rt_.context().get_executor());
  auto fut = asio::co_spawn(scope->executor(), spawn_then_wait(&task_ended_, &main_ended_),
                            asio::bind_cancellation_slot(scope->new_slot(), asio::use_future));
  ASSERT_TRUE(test::wait_until([] { return logged("task line started") && logged("main line started"); }));

  // The timers run for a minute: only the stop ends them within the limits below.
  scope->stop();
  EXPECT_TRUE(scope->stopped());
  EXPECT_TRUE(scope->wait_until_cancelled(std::chrono::steady_clock::now() + test::kEventLimit));
  ASSERT_EQ(fut.wait_for(test::kEventLimit), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1);  // the timer ended as cancelled
  EXPECT_TRUE(test::wait_until([this] { return task_ended_.load(); }));
  EXPECT_TRUE(main_ended_.load());
  EXPECT_FALSE(logged("main line"));
  EXPECT_FALSE(logged("task line"));
}

TEST_F(Scope, APartStopsWithItsScopeAndAPartOfAStoppedScopeStartsStopped) {
  auto scope = CancellationScope::create(rt_.context().get_executor());
  auto part = CancellationScope::create(scope->executor());
  EXPECT_EQ(CancellationScope::of(part->executor()), part);
  EXPECT_EQ(CancellationScope::of(rt_.context().get_executor()), nullptr);
  auto fut = asio::co_spawn(part->executor(), wait_then_log("part line", &main_ended_),
                            asio::bind_cancellation_slot(part->new_slot(), asio::use_future));
  ASSERT_TRUE(test::wait_until([] { return logged("part line started"); }));

  scope->stop();
  EXPECT_TRUE(part->stopped());
  ASSERT_EQ(fut.wait_for(test::kEventLimit), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1);
  EXPECT_FALSE(logged("part line"));

  auto late = CancellationScope::create(scope->executor());
  EXPECT_TRUE(late->stopped());
}

// Work that no longer yields keeps its strand until it does; the cancellation comes right after,
// and its lines are dropped from the moment stop() returns.
TEST_F(Scope, LinesOfAHandlerStillRunningAreDroppedOnceStopped) {
  auto scope = CancellationScope::create(rt_.context().get_executor());
  std::atomic<bool> inside{false}, release{false};
  auto fut = asio::co_spawn(scope->executor(), busy_then_wait(&inside, &release),
                            asio::bind_cancellation_slot(scope->new_slot(), asio::use_future));
  ASSERT_TRUE(test::wait_until([&] { return inside.load(); }));
  scope->stop();
  // Not while the handler still holds the strand, however long one looks.
  EXPECT_FALSE(scope->wait_until_cancelled(std::chrono::steady_clock::now() + 100ms));
  release = true;
  EXPECT_TRUE(scope->wait_until_cancelled(std::chrono::steady_clock::now() + test::kEventLimit));
  ASSERT_EQ(fut.wait_for(test::kEventLimit), std::future_status::ready);
  // The timer wait was started before the cancellation reached the strand, and ended by it.
  EXPECT_THROW(fut.get(), std::system_error);
  EXPECT_FALSE(logged("busy line"));
  EXPECT_FALSE(logged("unreachable line"));
}

}  // namespace
}  // namespace kavro::core
