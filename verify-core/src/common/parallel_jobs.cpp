#include "kavro/core/parallel_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "kavro/common/forced_unwind.hpp"
#include "kavro/common/process_state.hpp"

namespace kavro::core::detail {

void run_on_all_cores(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto fail = [&](std::exception_ptr e) {
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::move(e);
    // Claim the remaining indices so every thread stops soon.
    next.store(count, std::memory_order_relaxed);
  };
  // Not noexcept: a cancelled thread unwinds through here (see forced_unwind.hpp).
  auto drain = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        job(i);
      } catch (...) {
        if (forced_unwind_in_flight()) {
          // Job i never finished: the caller must not take the results as whole.
          fail(std::make_exception_ptr(std::runtime_error("a worker thread was cancelled")));
          throw;
        }
        fail(std::current_exception());
        return;
      }
    }
  };

  const std::size_t helpers = std::min(usable_cpu_count(), count) - 1;
  {
    // Joined on every way out, also when the calling thread itself is cancelled in drain().
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
      try {
        threads.emplace_back([&drain] {
          use_openssl_on_this_thread();
          drain();
        });
      } catch (const std::system_error&) {
        break;  // fewer threads only makes the work slower; the calling thread still drains it
      }
    }
    drain();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kavro::core::detail
