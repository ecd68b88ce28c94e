// A handle's asynchronous runtime: a pool of worker threads (one per CPU) driving an
// io_context, with blocking entry from foreign threads.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace kavro::core {

class Runtime {
 public:
  // Starts `workers` threads; 0 means one per CPU available to the process.
  // Throws std::system_error when a thread cannot be started (nothing is left running).
  explicit Runtime(std::size_t workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // stops the workers and waits for them

  asio::io_context& context() noexcept { return io_; }
  std::size_t worker_count() const noexcept { return threads_.size(); }

  // True on one of this runtime's worker threads, or inside its block_on.
  bool on_worker_thread() const noexcept;
  // True on a worker thread of any runtime.
  static bool on_any_worker_thread() noexcept;

  // Drives `fn` to completion on the calling thread, inside this runtime's context: work it
  // hands to context() runs on the workers while the caller waits. Returns nullopt, without
  // running it, when the calling thread is already inside this runtime (one of its workers, or
  // a thread already blocked in block_on, e.g. a log callback fired from there): waiting again
  // could starve the pool it waits on or re-take a lock the thread already holds.
  template <class F>
  auto block_on(F&& fn) -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if (on_worker_thread()) return std::nullopt;
    EnterGuard enter(this);
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(fn)();
      return std::optional<R>(std::in_place);
    } else {
      return std::optional<R>(std::forward<F>(fn)());
    }
  }

  void shutdown();

 private:
  class EnterGuard {
   public:
    explicit EnterGuard(const Runtime* rt) noexcept;
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;
    ~EnterGuard();

   private:
    const Runtime* previous_;
  };

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kavro::core
