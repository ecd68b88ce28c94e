// Process-wide state that stays usable after a fork at any moment.
//
// A host may fork while other threads are inside the library. The child has only the thread
// that forked: a lock another thread held stays taken there for good, and whatever that thread
// was changing stays half-changed. Every process-wide lock and every value made on first use
// is therefore one of the kinds below; the fork handlers that serve them are installed when the
// library is loaded, ahead of any handler a host registers afterwards (a host's later handlers
// thus prepare first, taking the host's locks before the library's).
//
// - A lock made with AcrossFork::Reset: what it guards is whole between statements, or lives
//   outside the process's memory (lines on an output, files); the child's copy starts unlocked.
// - A lock made with AcrossFork::Hold: what it guards can be caught half-changed. The forking
//   thread takes every such lock before the fork and releases them on both sides after it, so
//   the child sees the state as a finished critical section left it. Such a lock is a leaf:
//   while it is held the holder logs nothing (a host may fork inside its log callback, on the
//   logging thread), calls no host code, takes no other process-wide lock and waits for no
//   other thread. Debug builds check the first and the third.
// - ProcessValue<T>: made on first use, as a function-local static would be, but under
//   pthread_once, which a child restarts when another thread of the parent was still making the
//   value at the fork; the guard of a function-local static would keep the child waiting for
//   good. A function-local static whose initialisation can run while the process is
//   multi-threaded is one of these instead.
// - fork_generation() and run_in_forked_children(): for state a child rebuilds instead of
//   inheriting (a count of operations under way, objects owned by the parent's threads).
// - use_openssl_on_this_thread(): OpenSSL's own process-wide state that changes when a thread
//   starts or stops using it.
//
// A lock or ProcessValue lives until the process ends (the fork handlers keep a pointer to each
// lock once it has been taken): a static object, or a heap object that is never freed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace kavro {

enum class AcrossFork : std::uint8_t { Reset, Hold };

namespace detail {

// What the fork handlers know of one lock.
class ForkAwareLock {
 public:
  ForkAwareLock(const ForkAwareLock&) = delete;
  ForkAwareLock& operator=(const ForkAwareLock&) = delete;

 protected:
  explicit constexpr ForkAwareLock(AcrossFork across_fork) noexcept : across_fork_(across_fork) {}
  ~ForkAwareLock() = default;
  // Called before each exclusive or shared acquisition.
  void before_taking();
  void taken() noexcept;
  void released() noexcept;

 private:
  friend struct ForkHandlers;
  virtual void take_exclusive() noexcept = 0;
  virtual void release_exclusive() noexcept = 0;
  virtual void reset() noexcept = 0;

  const AcrossFork across_fork_;
  std::atomic<bool> joined_{false};
  ForkAwareLock* next_ = nullptr;  // in the fork handlers' list, oldest first
};

}  // namespace detail

class ProcessLock final : public detail::ForkAwareLock {
 public:
  explicit constexpr ProcessLock(AcrossFork across_fork) noexcept : ForkAwareLock(across_fork) {}

  void lock();
  bool try_lock();
  void unlock();

 private:
  void take_exclusive() noexcept override;
  void release_exclusive() noexcept override;
  void reset() noexcept override;

  std::mutex mutex_;
};

// Many readers or one writer.
class ProcessSharedLock final : public detail::ForkAwareLock {
 public:
  explicit constexpr ProcessSharedLock(AcrossFork across_fork) noexcept : ForkAwareLock(across_fork) {}

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  void take_exclusive() noexcept override;
  void release_exclusive() noexcept override;
  void reset() noexcept override;

  pthread_rwlock_t rwlock_ = PTHREAD_RWLOCK_INITIALIZER;
};

template <class T>
class ProcessValue {
 public:
  constexpr ProcessValue() noexcept = default;
  ProcessValue(const ProcessValue&) = delete;
  ProcessValue& operator=(const ProcessValue&) = delete;

  // The value, made by `make()` on the first call. A `make` that throws leaves no value; the
  // next call tries again. The value is never destroyed: threads may use it during exit.
  template <class Make>
  T& get(Make&& make) {
    std::call_once(once_, [&] { value_ = new T(std::forward<Make>(make)()); });
    return *value_;
  }

  // The value, value-initialised on the first call.
  T& get() {
    std::call_once(once_, [&] { value_ = new T(); });
    return *value_;
  }

 private:
  std::once_flag once_;
  T* value_ = nullptr;
};

// 1 in the process that first used this facility, one more in each child forked after that.
std::uint64_t fork_generation() noexcept;

// Runs `action` in every child forked from now on, on the forking thread, after every
// process-wide lock is usable there again. At most a handful of actions exist (one per kind of
// state that needs it); registering the same action twice runs it once.
void run_in_forked_children(void (*action)() noexcept);

// True while the calling thread holds a lock of the Hold kind (see above: it must not log
// then). For assertions.
bool holding_lock_taken_before_fork() noexcept;

// OpenSSL (3.0, which has no fork handling) enters a thread in a process-wide register, under a
// lock of its own, the first time the thread uses it, and takes it out again when the thread
// ends; the thread's random generators are seeded from the primary one under that one's lock. A
// fork while another thread is at either step leaves the lock taken in the child, where every
// thread that then starts using OpenSSL waits on it for good. The first call on a thread takes
// the steps of its start, and at the thread's end those of its end, under a lock of the Hold
// kind. The library's own threads call it before anything else they do, and every export on
// entry, for the host's threads. (OpenSSL takes such locks for a moment in most of its other
// operations too; those moments are not covered.)
void use_openssl_on_this_thread();

}  // namespace kavro
