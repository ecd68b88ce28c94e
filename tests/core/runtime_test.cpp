// The handle runtime's worker pool.
#include "kavro/core/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

namespace kavro::core {
namespace {

// Narrows the calling thread's CPU set (which new threads inherit) and restores it afterwards.
class ScopedAffinity {
 public:
  // Saves the current set before narrowing so the destructor can put it back; ok_ is true only
  // when both the read and the narrowing succeed, and the destructor restores only in that case.
  explicit ScopedAffinity(const cpu_set_t& narrowed) {
    CPU_ZERO(&saved_);
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0 && ::sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
  }
  ScopedAffinity(const ScopedAffinity&) = delete;
  ScopedAffinity& operator=(const ScopedAffinity&) = delete;
  ~ScopedAffinity() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(Runtime, StartsOneWorkerPerCpuAvailableToTheProcess) {
  cpu_set_t current;
  CPU_ZERO(&current);
  // The worker count is compared against the CPUs in this affinity set, not against every CPU in
  // the machine.
  ASSERT_EQ(::sched_getaffinity(0, sizeof current, &current), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &current)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());

  {
    // Built and destroyed inside this block, before any narrowing, so it sees the full set.
    Runtime rt;
    EXPECT_EQ(rt.worker_count(), cpus.size());
  }
  // For one and then two allowed CPUs, each skipped when the process has fewer: e.g. allowed CPUs
  // {0,3,5} and want 2 narrow the set to {0,3}, and a runtime started under it must report 2
  // workers.
  for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (want > cpus.size()) continue;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (std::size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &narrowed);
    ScopedAffinity pin(narrowed);
    ASSERT_TRUE(pin.ok());
    Runtime rt;
    EXPECT_EQ(rt.worker_count(), want) << "CPUs allowed: " << want;
  }
}

}  // namespace
}  // namespace kavro::core
