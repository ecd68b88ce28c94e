// The per-index job runner when a thread running a job is cancelled (pthread_exit here, as a
// log callback of the host may do). Each case runs in a child process: a runner that swallows
// the unwinding aborts the process ("FATAL: exception not rethrown") and fails the case only.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "kavro/core/parallel_jobs.hpp"
#include "process.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"

namespace kavro::core {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kJobs = 256;

// A helper thread of the runner ends inside a job: the call fails, it does not return as if
// every job had run.
int helper_cancelled() {
  const auto caller = std::this_thread::get_id();
  const bool helpers = detail::usable_cpu_count() > 1;
  std::atomic<bool> ended{false};
  std::atomic<bool> caller_waited{false};
  try {
    detail::run_on_all_cores(kJobs, [&](std::size_t) {
      if (std::this_thread::get_id() != caller) {
        if (!ended.exchange(true)) ::pthread_exit(nullptr);
      } else if (helpers && !caller_waited.exchange(true)) {
        // The caller's first job holds it until a helper has ended in one, so the jobs are not
        // all gone before any helper got to them.
        (void)test::wait_until([&] { return ended.load(); });
      }
    });
  } catch (const std::runtime_error& e) {
    return ended && std::string(e.what()) == "a worker thread was cancelled" ? 0 : 21;
  }
  return ended ? 22 : 0;  // no helper at all (one usable CPU): nothing to cancel
}

// The calling thread itself ends inside a job: it leaves the runner once the helpers stopped.
int caller_cancelled() {
  // Enough work that the helpers alone take seconds for it, against the moment the caller
  // needs to unwind into the runner and claim what is left.
  const std::size_t jobs = std::max<std::size_t>(kJobs, 2000 * detail::usable_cpu_count());
  std::atomic<std::size_t> ran{0};
  std::atomic<bool> caller_returned{false};
  std::atomic<bool> caller_in_job{false};
  pthread_t t;
  struct Args {
    std::size_t jobs;
    std::atomic<std::size_t>* ran;
    std::atomic<bool>* returned;
    std::atomic<bool>* caller_in_job;
  } args{jobs, &ran, &caller_returned, &caller_in_job};
  auto body = [](void* p) -> void* {
    auto* a = static_cast<Args*>(p);
    const auto me = std::this_thread::get_id();
    detail::run_on_all_cores(a->jobs, [&](std::size_t) {
      a->ran->fetch_add(1);
      if (std::this_thread::get_id() == me) {
        a->caller_in_job->store(true);
        ::pthread_exit(nullptr);
      }
      // The helpers start on the jobs only once the caller is in one of its own.
      (void)test::wait_until([&] { return a->caller_in_job->load(); });
      std::this_thread::sleep_for(1ms);
    });
    a->returned->store(true);
    return nullptr;
  };
  if (::pthread_create(&t, nullptr, body, &args) != 0) return 31;
  if (::pthread_join(t, nullptr) != 0) return 32;
  if (caller_returned) return 33;
  // Cancelling claimed the rest: the helpers stopped well before all the jobs ran.
  return ran.load() < jobs ? 0 : 34;
}

TEST(ParallelJobs, ThreadEndedInsideAJobLeavesTheProcessRunning) {
  const struct {
    const char* name;
    int (*run)();
  } cases[] = {{"helper_thread", &helper_cancelled}, {"calling_thread", &caller_cancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string err = (dir.path() / "stderr.txt").string();
    const auto status = test::run_in_child(c.run, err, 60s);
    ASSERT_TRUE(status.has_value()) << "the child did not end within 60 s";
    EXPECT_EQ(test::exit_code(*status), 0) << test::read_text(err);
  }
}

}  // namespace
}  // namespace kavro::core
