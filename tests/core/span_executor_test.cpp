// Log spans that follow coroutines: installed on whichever thread resumes them, nested as the
// operations are, and never seen by another coroutine sharing the thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kavro/core/dns/spawned_task.hpp"
#include "kavro/core/span_executor.hpp"
#include "log_recorder.hpp"

namespace kavro::core {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "kavro_verify_core::test";

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A wait that ends only once the test opens `gate` (sets it to expire at once), and ends at
// the next turn from then on: the coroutines stay where they are until the test hands them to
// another thread, however long this one takes to get there.
asio::awaitable<void> pass(asio::steady_timer& gate) {
  std::error_code opened;  // a wait queued before the gate opened ends as cancelled
  co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, opened));
}

void open(asio::steady_timer& gate) { gate.expires_at(asio::steady_timer::clock_type::now()); }

void line(const std::string& message) { KLOG_EVENT(log::Level::Info, kTarget, message); }

asio::awaitable<int> inner_op(std::thread::id* resumed_on, asio::steady_timer& gate) {
  line("inner before");
  co_await pass(gate);
  *resumed_on = std::this_thread::get_id();
  line("inner after");
  co_return 7;
}

asio::awaitable<int> outer_op(std::thread::id* started_on, std::thread::id* resumed_on, asio::steady_timer& gate) {
  *started_on = std::this_thread::get_id();
  line("outer before");
  const int v = co_await in_span("inner", {}, inner_op(resumed_on, gate));
  {
    log::Span sync("sync", {log::Field{"n", log::num(v)}});
    line("outer sync");
  }
  auto task = spawn_task<int>(co_await asio::this_coro::executor, []() -> asio::awaitable<int> {
    line("task");
    co_return 1;
  });
  (void)co_await task.join();
  line("outer after");
  co_return v;
}

// A coroutine on a plain executor, interleaved with the spanned one on the same thread.
asio::awaitable<void> unrelated(asio::steady_timer& gate) {
  line("unrelated first");
  co_await pass(gate);
  line("unrelated second");
  co_await pass(gate);
  line("unrelated third");
}

// Awaits a spanned operation from a plain executor: what it logs afterwards is outside it.
asio::awaitable<void> plain_parent(std::thread::id* resumed_on, asio::steady_timer& gate) {
  (void)co_await in_span("child", {}, inner_op(resumed_on, gate));
  line("plain parent after");
}

std::string spans_of(const std::vector<test::LoggedEvent>& events, const std::string& message) {
  for (const auto& e : events)
    if (e.message == message) return e.spans;
  return "<not logged>";
}

TEST(SpanExecutor, LinesCarryTheSpansOfTheirCoroutineOnEveryThreadAndNoOther) {
  test::LogRecorder recorder;
  asio::io_context ctx;
  asio::steady_timer gate(ctx, asio::steady_timer::time_point::max());
  std::thread::id started_on, resumed_on, plain_resumed_on;
  {
    // Started inside a span of this thread: the spawned coroutine starts inside it too.
    log::Span top("top", {log::Field{"k", log::str("v")}});
    asio::co_spawn(with_current_spans(ctx.get_executor()),
                   in_span("outer", {log::Field{"n", log::num(1)}}, outer_op(&started_on, &resumed_on, gate)),
                   asio::detached);
  }
  asio::co_spawn(ctx, unrelated(gate), asio::detached);
  asio::co_spawn(ctx, plain_parent(&plain_resumed_on, gate), asio::detached);

  // This thread runs everything up to the first suspensions; another thread runs the rest, so
  // every line after a wait is written on a thread other than the one the spans were opened on.
  ctx.poll();
  EXPECT_TRUE(log::current_spans().empty());
  open(gate);
  std::thread second([&ctx] { ctx.run(); });
  second.join();
  ASSERT_NE(started_on, std::thread::id());
  EXPECT_NE(resumed_on, started_on);
  EXPECT_NE(resumed_on, std::thread::id());

  const auto events = test::LogRecorder::events();
  const struct {
    const char* message;
    const char* spans;
  } cases[] = {
      {"outer before", "top{k=\"v\"}:outer{n=1}:"},
      {"inner before", "top{k=\"v\"}:outer{n=1}:inner:"},
      {"inner after", "top{k=\"v\"}:outer{n=1}:inner:"},
      {"outer sync", "top{k=\"v\"}:outer{n=1}:sync{n=7}:"},
      {"task", "top{k=\"v\"}:outer{n=1}:"},
      {"outer after", "top{k=\"v\"}:outer{n=1}:"},
      {"unrelated first", ""},
      {"unrelated second", ""},
      {"unrelated third", ""},
      {"plain parent after", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(spans_of(events, c.message), c.spans) << c.message;
  // "inner before" is logged twice: once under "outer", once under the plain parent's "child".
  std::vector<std::string> inner_before;
  for (const auto& e : events)
    if (e.message == "inner before") inner_before.push_back(e.spans);
  EXPECT_EQ(inner_before, (std::vector<std::string>{"top{k=\"v\"}:outer{n=1}:inner:", "child:"}));
}

TEST(SpanExecutor, ExceptionsPassThroughASpanAndItsSpansEndWithIt) {
  test::LogRecorder recorder;
  asio::io_context ctx;
  bool caught = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        try {
          co_await in_span("failing", {}, []() -> asio::awaitable<int> {
            co_await pause(1ms);
            throw std::runtime_error("boom");
          }());
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "boom";
        }
        line("after failure");
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(caught);
  EXPECT_EQ(spans_of(test::LogRecorder::events(), "after failure"), "");
}

}  // namespace
}  // namespace kavro::core
