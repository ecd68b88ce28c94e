// Log gates: silence the events of one piece of asynchronous work once that work is abandoned,
// on every thread that runs a part of it. The work's executor opens a GateScope around each
// handler it runs; an event logged inside passes only while every enclosing gate is open.
#pragma once

#include <atomic>

namespace kavro::log {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Drops every later event logged under the gate. Returns once the events that were already
  // being delivered under it (to standard output and the host's callback) have been, so that
  // nothing of the work is delivered after this call.
  void close() noexcept;
  bool is_closed() const noexcept { return closed_.load(); }

  // For the subscriber: holds the gate open for one delivery; false (and nothing held) when it
  // is closed. Entering before testing pairs with close(): either close() sees the delivery and
  // waits for it, or the delivery sees the gate closed.
  bool enter() const noexcept;
  void leave() const noexcept { delivering_.fetch_sub(1); }

 private:
  std::atomic<bool> closed_{false};
  mutable std::atomic<int> delivering_{0};
};

// Events logged on this thread while it lives pass through `gate` and the gates enclosing it.
class GateScope {
 public:
  explicit GateScope(const Gate* gate) noexcept;
  GateScope(const GateScope&) = delete;
  GateScope& operator=(const GateScope&) = delete;
  ~GateScope();

  const Gate* gate() const noexcept { return gate_; }
  const GateScope* outer() const noexcept { return outer_; }

 private:
  const Gate* gate_;
  const GateScope* outer_;
};

}  // namespace kavro::log
