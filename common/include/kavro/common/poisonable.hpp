// A value behind a mutex that refuses every later holder once a holder was left by an exception.
//
// An exception that unwinds through a holder may leave the value half-updated (a key handle
// taken out but not yet flushed, a cache emptied but not refilled), so nobody may see it again:
// lock() then answers nullopt and the caller reports its "... lock poisoned" error.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace kavro {

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& o) noexcept : owner_(o.owner_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
      o.owner_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the value poisoned without an exception; for tests of the refusal paths.
    void poison() { owner_->poisoned_ = true; }

   private:
    friend class Poisonable;
    Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Waits for the lock; nullopt when the value is poisoned.
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(this, std::move(l));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only under mutex_
  T value_{};
};

}  // namespace kavro
