// A value behind a reader-writer lock that refuses every later holder once a writer was left by
// an exception.
//
// A writer that unwinds may leave the value half-updated (a seed wiped but the marker not yet
// set), so nobody may see it again: read() and write() then answer nullopt and the caller
// reports its "Lock poisoned" error or answer. Readers cannot change the value and so never
// poison it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace kavro::keyring {

template <class T>
class PoisonableRwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class PoisonableRwLock;
    ReadGuard(const T* value, std::shared_lock<std::shared_mutex> lock) : value_(value), lock_(std::move(lock)) {}
    const T* value_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard(WriteGuard&& o) noexcept : owner_(o.owner_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
      o.owner_ = nullptr;
    }
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableRwLock;
    WriteGuard(PoisonableRwLock* owner, std::unique_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonableRwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  PoisonableRwLock() = default;
  explicit PoisonableRwLock(T value) : value_(std::move(value)) {}
  PoisonableRwLock(const PoisonableRwLock&) = delete;
  PoisonableRwLock& operator=(const PoisonableRwLock&) = delete;

  std::optional<ReadGuard> read() const {
    std::shared_lock<std::shared_mutex> l(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return ReadGuard(&value_, std::move(l));
  }

  std::optional<WriteGuard> write() {
    std::unique_lock<std::shared_mutex> l(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return WriteGuard(this, std::move(l));
  }

  bool poisoned() const noexcept { return poisoned_.load(); }
  // Marks the value poisoned without an exception; for tests of the refusal paths.
  void poison_for_testing() noexcept { poisoned_.store(true); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kavro::keyring
