/*
 * Runs a pool of worker threads that all drive one asio io context, kept busy by a work guard
 * until shutdown. Each worker records this runtime in a thread-local pointer while it runs, so
 * code can ask whether it is on one of its threads. EnterGuard sets that pointer for a scope and
 * restores the previous value.
 */
#include "kavro/core/runtime.hpp"

#include "kavro/common/cpu_count.hpp"
#include "kavro/common/process_state.hpp"

namespace kavro::core {
namespace {
thread_local const Runtime* t_current_runtime = nullptr;
}  // namespace

Runtime::Runtime(std::size_t workers) : work_(asio::make_work_guard(io_)) {
  // Zero asks for one worker per usable CPU.
  if (workers == 0) workers = usable_cpu_count();
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        use_openssl_on_this_thread();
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
      // A worker that reaches shutdown, for example through the destructor, cannot join itself, so
      // its own thread is detached instead.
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
