// Deadlines decided by the clock: an operation's outcome counts only when it was produced
// strictly before the deadline, whichever completion a busy pool of threads happens to handle
// first.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/deadline.hpp"

namespace kavro::core {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;
// What the inner operations yield: a failure, as a client whose own time-out ended it would.
using Outcome = Result<int, std::string>;

TEST(Deadline, AdmitsOnlyWhatFinishedStrictlyBeforeIt) {
  const Deadline d(Clock::now());
  const struct {
    const char* name;
    Clock::duration finished_after_deadline;
    bool admitted;
  } cases[] = {
      {"one tick before", -1ns, true},
      {"exactly at", 0ns, false},
      {"one tick after", 1ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.admit(Finished<int>{7, d.at() + c.finished_after_deadline}).has_value(), c.admitted);
  }
  EXPECT_EQ(Deadline::from_now(Clock::duration::max()).at(), Clock::time_point::max());
}

// Blocks its thread, and so the race's strand, until `limit` after its own start and then
// fails: its failure lands past the deadline (fixed before it started) and reaches the race
// before the deadline timer's handler can run.
asio::awaitable<Outcome> fail_after_blocking(std::chrono::milliseconds limit) {
  std::this_thread::sleep_until(Clock::now() + limit);
  co_return make_err(std::string("request timed out"));
}

// Waits on a timer of its own, of the same length as the deadline and started after it, then
// fails: the shape of a client's request time-out inside an equal deadline.
asio::awaitable<Outcome> fail_after_own_timer(std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  co_await t.async_wait(asio::use_awaitable);
  co_return make_err(std::string("request timed out"));
}

// Keeps every thread of `pool` busy with short spins until `stop` is set, each loop bounded
// in count.
void keep_busy(asio::thread_pool& pool, std::shared_ptr<std::atomic<bool>> stop, int loops) {
  struct Spin {
    asio::thread_pool* pool;
    std::shared_ptr<std::atomic<bool>> stop;
    int left;
    void operator()() {
      const auto until = Clock::now() + 2ms;
      while (Clock::now() < until) {
      }
      if (!stop->load() && --left > 0) asio::post(*pool, Spin{pool, stop, left});
    }
  };
  for (int i = 0; i < loops; ++i) asio::post(pool, Spin{&pool, stop, 5000});
}

// Starts `runs` copies of `op(limit)` under a deadline of `limit` each, all at once on a pool
// of four threads, and returns how many ended with a value instead of the time-out.
template <class MakeOp>
int values_among(int runs, std::chrono::milliseconds limit, MakeOp op, bool busy) {
  asio::thread_pool pool(4);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (busy) keep_busy(pool, stop, 4);
  std::vector<std::future<std::optional<Outcome>>> ends;
  for (int i = 0; i < runs; ++i) ends.push_back(asio::co_spawn(pool, run_with_deadline(op(limit), limit), asio::use_future));
  int values = 0;
  for (auto& e : ends) {
    if (e.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a bounded run did not end";
      continue;
    }
    if (e.get().has_value()) ++values;
  }
  stop->store(true);
  pool.join();
  return values;
}

TEST(Deadline, FailureLandingPastTheDeadlineIsTheTimeoutEvenWhenSeenFirst) {
  EXPECT_EQ(values_among(20, 30ms, fail_after_blocking, false), 0);
}

TEST(Deadline, SameLengthInnerTimeOutIsAlwaysTheTimeoutOnABusyPool) {
  EXPECT_EQ(values_among(50, 50ms, fail_after_own_timer, true), 0);
}

// Produces its value at once, then hands it over only well after the deadline, through a wait
// that the race cannot call off.
asio::awaitable<Finished<Outcome>> produced_in_time_seen_late(Deadline d) {
  Finished<Outcome> f{Outcome(7), Clock::now()};
  asio::steady_timer t(co_await asio::this_coro::executor, d.at() + 50ms);
  co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return f;
}

TEST(Deadline, ValueProducedInTimeCountsEvenWhenTheTimerIsSeenFirst) {
  asio::thread_pool pool(4);
  // Long enough for the operation to have started, and produced its value, before it passes,
  // however late a loaded machine lets a thread of the pool start.
  const Deadline d = Deadline::from_now(1s);
  auto end = asio::co_spawn(pool, await_until(produced_in_time_seen_late(d), d), asio::use_future);
  ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
  const std::optional<Outcome> r = end.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 7);
  pool.join();
}

asio::awaitable<Outcome> throws_at_once() {
  throw std::runtime_error("broken");
  co_return Outcome(0);
}

TEST(Deadline, ExceptionBeforeTheDeadlineIsPassedOn) {
  asio::thread_pool pool(4);
  auto end = asio::co_spawn(pool, run_with_deadline(throws_at_once(), 1h), asio::use_future);
  ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
  EXPECT_THROW(end.get(), std::runtime_error);
  pool.join();
}

TEST(Deadline, CallingTheRaceOffEndsItWithTheCancellation) {
  asio::io_context ctx;
  asio::cancellation_signal signal;
  auto end = asio::co_spawn(ctx, run_with_deadline(fail_after_own_timer(1h), 1h),
                            asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Emitted on the context's thread, once the race has started there.
  asio::post(ctx, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  std::thread runner([&ctx] { ctx.run(); });
  const bool ended = end.wait_for(60s) == std::future_status::ready;
  if (!ended) ctx.stop();
  runner.join();
  ASSERT_TRUE(ended);
  try {
    (void)end.get();
    ADD_FAILURE() << "a called-off race gave an outcome";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(Deadline, LateWaiterJudgesAReadyResultByItsStamp) {
  const Deadline d(Clock::now());
  const struct {
    const char* name;
    Clock::duration produced_after_deadline;
    bool admitted;
  } cases[] = {{"produced before", -1ms, true}, {"produced after", 1ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Finished<int>> produced;
    std::future<Finished<int>> finished = produced.get_future();
    produced.set_value(Finished<int>{7, d.at() + c.produced_after_deadline});
    // The deadline has passed when this thread looks; the result has been waiting for it.
    EXPECT_EQ(wait_until(finished, d).has_value(), c.admitted);
  }
}

}  // namespace
}  // namespace kavro::core
