#include "kavro/core/runtime.hpp"

#include <sched.h>

#include <algorithm>

namespace kavro::core {
namespace {
thread_local const Runtime* t_current_runtime = nullptr;

// The CPUs this process may run on (its affinity mask, which cpusets and taskset narrow), not
// every CPU of the machine: more workers than that only compete for the same cores.
std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(std::size_t workers) : work_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = available_cpus();
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        t_current_runtime = this;
        io_.run();
        t_current_runtime = nullptr;
      });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
  threads_.clear();
}

Runtime::EnterGuard::EnterGuard(const Runtime* rt) noexcept : previous_(t_current_runtime) { t_current_runtime = rt; }

Runtime::EnterGuard::~EnterGuard() { t_current_runtime = previous_; }

bool Runtime::on_worker_thread() const noexcept { return t_current_runtime == this; }

bool Runtime::on_any_worker_thread() noexcept { return t_current_runtime != nullptr; }

}  // namespace kavro::core
