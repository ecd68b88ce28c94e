// Deadlines decided by the clock: an operation's outcome counts only when it was produced
// strictly before the deadline, whichever completion a busy pool of threads happens to handle
// first.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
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
#include "wait_until.hpp"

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

// Hands over an outcome with the stamp it was given only once the race has called it off, which
// the race does when its timer has expired: the race sees the timer first, every time.
asio::awaitable<Finished<Outcome>> handed_over_after_the_timer(Finished<Outcome> f) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  asio::error_code called_off;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, called_off));
  co_return f;
}

TEST(Deadline, OutcomeIsJudgedByItsStampWhenTheTimerIsSeenFirst) {
  const struct {
    const char* name;
    bool threw;
    Clock::duration produced_after_deadline;
    bool admitted;
  } cases[] = {
      {"value produced before", false, -1ms, true},
      {"exception thrown before", true, -1ms, true},
      {"value produced at the deadline", false, 0ns, false},
      {"exception thrown at the deadline", true, 0ns, false},
  };
  asio::thread_pool pool(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Deadline d = Deadline::from_now(20ms);
    Finished<Outcome> f{Outcome(7), d.at() + c.produced_after_deadline};
    if (c.threw) f.outcome = std::make_exception_ptr(std::runtime_error("broken"));
    auto end = asio::co_spawn(pool, await_until(handed_over_after_the_timer(std::move(f)), d), asio::use_future);
    ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
    if (c.threw && c.admitted) {
      EXPECT_THROW(end.get(), std::runtime_error);
      continue;
    }
    const std::optional<Outcome> r = end.get();
    ASSERT_EQ(r.has_value(), c.admitted);
    if (r) {
      EXPECT_EQ(**r, 7);
    }
  }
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

// What `op` produced, stamped where it was produced, handed over only after the race's timer.
asio::awaitable<Finished<Outcome>> stamped_then_handed_over_after_the_timer(asio::awaitable<Outcome> op) {
  Finished<Outcome> f = co_await stamp_finish(std::move(op));
  co_return co_await handed_over_after_the_timer(std::move(f));
}

TEST(Deadline, ExceptionThrownInTimeIsPassedOnWhenTheTimerIsSeenFirst) {
  asio::thread_pool pool(4);
  // Long enough for the operation to have started, and thrown, before it passes, however late
  // a loaded machine lets a thread of the pool start.
  const Deadline d = Deadline::from_now(2s);
  auto end = asio::co_spawn(pool, await_until(stamped_then_handed_over_after_the_timer(throws_at_once()), d),
                            asio::use_future);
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

// A thread outside the work waits through a Handover: an outcome counts when it was handed over
// (and stamped) strictly before the deadline, whenever the waiter looks.
TEST(Handover, JudgesTheOutcomeByTheMomentItWasHandedOver) {
  const struct {
    const char* name;
    bool threw;
    bool handed_over_before_deadline;
  } cases[] = {
      {"value in time, waiter looks after the deadline", false, true},
      {"exception in time, waiter looks after the deadline", true, true},
      {"value handed over at or after the deadline", false, false},
      {"exception handed over at or after the deadline", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handover<int> handover;
    auto hand_over = [&] {
      EXPECT_TRUE(c.threw ? handover.hand_over(std::make_exception_ptr(std::runtime_error("broken")))
                          : handover.hand_over(7));
    };
    std::optional<Deadline> d;
    if (c.handed_over_before_deadline) {
      hand_over();
      d = Deadline::from_now(1ms);
    } else {
      d = Deadline(Clock::now());
      hand_over();
    }
    // The deadline has passed when this thread looks.
    std::this_thread::sleep_until(d->at() + 1ms);
    if (c.threw && c.handed_over_before_deadline) {
      EXPECT_THROW((void)handover.wait_until(*d), std::runtime_error);
      continue;
    }
    const std::optional<int> r = handover.wait_until(*d);
    EXPECT_EQ(r.has_value(), c.handed_over_before_deadline);
    if (r) {
      EXPECT_EQ(*r, 7);
    }
  }
}

TEST(Handover, DropsWhatComesAfterTheWaiterGaveUp) {
  Handover<std::shared_ptr<int>> handover;
  EXPECT_FALSE(handover.wait_until(Deadline(Clock::now())).has_value());
  auto value = std::make_shared<int>(7);
  EXPECT_FALSE(handover.hand_over(value));
  EXPECT_EQ(value.use_count(), 1);
}

// Produces 7, leaving its executor a handler that keeps the thread busy until `released` is set
// (at most 60 s).
asio::awaitable<int> value_then_busy_until(std::shared_ptr<std::atomic<bool>> released) {
  // The executor on a line of its own: GCC 12 destroys a lambda made in the same full
  // expression as a co_await twice.
  const auto ex = co_await asio::this_coro::executor;
  asio::post(ex, [released] { (void)test::wait_until([&] { return released->load(); }, 60s); });
  co_return 7;
}

// The work's outcome is handed over where the work produces it, not through a completion that
// queues behind other handlers of its executor: here the context's only thread is kept busy
// from the moment the value is produced until the waiter has returned.
TEST(Handover, OutcomeDoesNotWaitBehindTheExecutorsQueue) {
  asio::io_context ctx;
  auto handover = std::make_shared<Handover<int>>();
  auto waiter_returned = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ctx, hand_over_when_done(value_then_busy_until(waiter_returned), handover), asio::detached);
  std::thread runner([&ctx] { ctx.run(); });
  // Far off: a value that waited behind the busy handler would only come once it has passed.
  const std::optional<int> r = handover->wait_until(Deadline::from_now(30s));
  waiter_returned->store(true);
  runner.join();
  EXPECT_EQ(r, std::optional<int>(7));
}

TEST(Handover, PassesOnWhatTheWorkThrew) {
  asio::io_context ctx;
  auto handover = std::make_shared<Handover<Outcome>>();
  asio::co_spawn(ctx, hand_over_when_done(throws_at_once(), handover), asio::detached);
  ctx.run();
  EXPECT_THROW((void)handover->wait_until(Deadline::from_now(60s)), std::runtime_error);
}

}  // namespace
}  // namespace kavro::core
