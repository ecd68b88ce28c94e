// A read-write lock over a value that remembers a writer that ended abnormally.
//
// When an exception leaves a write section, the value may be half updated (a seed wiped but the
// marker not yet set); the lock is then marked poisoned for good and every later reader and
// writer is refused, so nobody works on data whose invariants may be broken. The data itself is
// neither repaired nor dropped. Readers cannot change the value and so never poison it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace kavro {

template <class T>
class PoisonableRwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const noexcept { return owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonableRwLock;
    explicit ReadGuard(const PoisonableRwLock* owner) : owner_(owner), lock_(owner->mutex_) {}
    const PoisonableRwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard(WriteGuard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), unwinding_at_start_(o.unwinding_at_start_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      // Released by a propagating exception rather than by normal flow: the value may be torn.
      if (owner_ && std::uncaught_exceptions() > unwinding_at_start_) owner_->poisoned_.store(true);
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonableRwLock;
    explicit WriteGuard(PoisonableRwLock* owner)
        : owner_(owner), lock_(owner->mutex_), unwinding_at_start_(std::uncaught_exceptions()) {}
    PoisonableRwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int unwinding_at_start_;
  };

  PoisonableRwLock() = default;
  explicit PoisonableRwLock(T value) : value_(std::move(value)) {}

  // The lock is taken first and the mark tested under it, so a writer that poisons the lock
  // while a caller waits is seen by that caller. nullopt means poisoned.
  std::optional<ReadGuard> read() const {
    std::optional<ReadGuard> g(ReadGuard(this));
    if (poisoned_.load()) return std::nullopt;
    return g;
  }
  std::optional<WriteGuard> write() {
    std::optional<WriteGuard> g(WriteGuard(this));
    if (poisoned_.load()) return std::nullopt;
    return g;
  }

  bool is_poisoned() const noexcept { return poisoned_.load(); }
  // Marks the value poisoned without an exception; for tests of the refusal paths.
  void poison_for_testing() noexcept { poisoned_.store(true); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kavro
