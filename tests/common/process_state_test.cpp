// Process-wide locks and values across a fork: what another thread of the parent held or was
// making at the fork never keeps the child waiting, and state guarded by a lock taken before the
// fork reaches the child whole.
#include "kavro/common/process_state.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kavro/common/log.hpp"
#include "log_recorder.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked child and gives its exit code (-1 when it did not end within 30 s).
template <class F>
int child_exit_code(F body) {
  test::TempDir dir;
  const auto status = test::run_in_child(body, (dir.path() / "stderr.txt").string(), 30s);
  return status ? test::exit_code(*status) : -1;
}

TEST(ForkGeneration, IsOneMoreInAChildAndTheSameInTheParent) {
  const std::uint64_t before = fork_generation();
  EXPECT_EQ(child_exit_code([&] { return fork_generation() == before + 1 ? 0 : 1; }), 0);
  EXPECT_EQ(fork_generation(), before);
}

std::atomic<int> g_child_action_runs{0};
void count_child_action() noexcept { g_child_action_runs.fetch_add(1); }

TEST(RunInForkedChildren, RunsEachActionOnceInEveryChildAndNeverInTheParent) {
  run_in_forked_children(&count_child_action);
  run_in_forked_children(&count_child_action);
  const int before = g_child_action_runs.load();
  EXPECT_EQ(child_exit_code([&] { return g_child_action_runs.load() == before + 1 ? 0 : 1; }), 0);
  EXPECT_EQ(g_child_action_runs.load(), before);
}

// A thread that holds `lock` until released (at most 60 s), after calling `inside` with the
// lock held.
template <class Lock, class Inside>
std::thread holder(Lock& lock, std::promise<void>& holding, std::shared_future<void> release, Inside inside) {
  return std::thread([&lock, &holding, release, inside] {
    std::lock_guard guard(lock);
    inside();
    holding.set_value();
    release.wait_for(60s);
  });
}

TEST(ProcessLock, AResetLockHeldByAnotherThreadAtTheForkIsFreeInTheChild) {
  constinit static ProcessLock lock{AcrossFork::Reset};
  std::promise<void> holding, release;
  std::thread t = holder(lock, holding, release.get_future().share(), [] {});
  ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(child_exit_code([] {
              if (!lock.try_lock()) return 1;
              lock.unlock();
              return 0;
            }),
            0);
  EXPECT_FALSE(lock.try_lock());  // the parent's holder still has it
  release.set_value();
  t.join();
}

TEST(ProcessSharedLock, AResetLockHeldByReadersAndWritersAtTheForkIsFreeInTheChild) {
  constinit static ProcessSharedLock lock{AcrossFork::Reset};
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread t([&] {
      if (writer) lock.lock();
      else lock.lock_shared();
      holding.set_value();
      released.wait_for(60s);
      if (writer) lock.unlock();
      else lock.unlock_shared();
    });
    ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(child_exit_code([] {
                lock.lock();
                lock.unlock();
                return 0;
              }),
              0);
    release.set_value();
    t.join();
  }
}

// The state a Hold lock guards, changed in two steps under the lock: a child must never see the
// first step without the second.
constinit ProcessLock g_pair_lock{AcrossFork::Hold};
int g_first = 0;
int g_second = 0;

// Tells a thread of the test that a fork has begun. Registered after the library's fork
// handlers, so it runs before them: the library's then wait for the lock.
int g_fork_began[2] = {-1, -1};
void announce_fork() {
  if (g_fork_began[1] >= 0) (void)!::write(g_fork_began[1], "f", 1);
}

TEST(ProcessLock, AHoldLockIsTakenBeforeTheForkSoTheChildSeesItsStateWhole) {
  (void)fork_generation();  // the library's handlers are in place before the test's
  ASSERT_EQ(::pipe(g_fork_began), 0);
  ASSERT_EQ(pthread_atfork(&announce_fork, nullptr, nullptr), 0);
  std::promise<void> halfway;
  std::thread t([&] {
    std::lock_guard guard(g_pair_lock);
    g_first = 1;
    halfway.set_value();
    // Half-changed until the fork has begun, which now waits for this lock.
    pollfd p{g_fork_began[0], POLLIN, 0};
    (void)::poll(&p, 1, 30000);
    g_second = 1;
  });
  ASSERT_EQ(halfway.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(child_exit_code([] {
              std::lock_guard guard(g_pair_lock);
              return g_first == 1 && g_second == 1 ? 0 : 1;
            }),
            0);
  t.join();
  std::lock_guard guard(g_pair_lock);  // released in the parent too
  EXPECT_EQ(g_second, 1);
  ::close(g_fork_began[1]);
  ::close(g_fork_began[0]);
  g_fork_began[0] = g_fork_began[1] = -1;
}

TEST(ProcessValue, AValueBeingMadeByAnotherThreadAtTheForkIsMadeAfreshInTheChild) {
  constinit static ProcessValue<int> value;
  std::promise<void> making, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread t([&] {
    (void)value.get([&] {
      making.set_value();
      released.wait_for(60s);
      return 7;
    });
  });
  ASSERT_EQ(making.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(child_exit_code([] { return value.get([] { return 42; }) == 42 ? 0 : 1; }), 0);
  release.set_value();
  t.join();
  EXPECT_EQ(value.get([] { return 0; }), 7);
}

// Threads that start and end their use of OpenSSL over and over, as a handle's workers do when
// handles come and go: OpenSSL enters each in its thread register and seeds its random
// generators under process-wide locks of its own, and takes it out again at its end. Children
// forked meanwhile start threads of their own that use OpenSSL.
TEST(UseOpensslOnThisThread, ThreadsStartingAndEndingAtTheForkNeverKeepTheChildsThreadsWaiting) {
  use_openssl_on_this_thread();
  std::atomic<bool> stop{false};
  std::vector<std::thread> churners;
  for (int i = 0; i < 8; ++i) {
    churners.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + 5min;
      for (int n = 0; n < 10'000'000 && !stop.load() && std::chrono::steady_clock::now() < until; ++n) {
        std::thread(use_openssl_on_this_thread).join();
      }
    });
  }
  const auto child = [] {
    int code = 1;
    std::thread t([&code] {
      use_openssl_on_this_thread();
      unsigned char bytes[16];
      ERR_set_mark();
      code = RAND_bytes(bytes, sizeof bytes) == 1 ? 0 : 2;
      ERR_pop_to_mark();
    });
    t.join();
    return code;
  };
  for (int i = 0; i < 300; ++i) {
    const int code = child_exit_code(child);
    if (code != 0) {
      ADD_FAILURE() << "child " << i << (code < 0 ? " hung" : " ended with " + std::to_string(code));
      break;
    }
  }
  stop.store(true);
  for (auto& t : churners) t.join();
}

#ifndef NDEBUG
// A Hold lock is a leaf: its holder neither logs (a host may fork inside its log callback, and
// the fork would wait for the lock) nor takes another process-wide lock.
TEST(ProcessLockDeathTest, AHoldLocksHolderMayNeitherLogNorTakeAnotherLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constinit static ProcessLock held{AcrossFork::Hold};
  constinit static ProcessLock other{AcrossFork::Reset};
  EXPECT_DEATH(
      {
        test::LogRecorder recorder;
        std::lock_guard guard(held);
        KLOG_ERROR("kavro_common::process_state_test", "under a lock a fork waits for");
      },
      "holding_lock_taken_before_fork");
  EXPECT_DEATH(
      {
        std::lock_guard guard(held);
        std::lock_guard inner(other);
      },
      "t_held_across_fork == 0");
}
#endif

}  // namespace
}  // namespace kavro
