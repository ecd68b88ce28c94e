// Collects the lines the library hands to the host's log callback.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kavro_verify.h"

namespace kavro::test {

struct LogLine {
  int level;
  std::string target;
  std::string message;
};

// While an instance lives, it is the process-wide target of the library's log callback, held in a
// static pointer; copying is deleted because that pointer names this one object.
class LogCapture {
 public:
  LogCapture() {
    // The pointer is set before the callback is registered, so the very first call finds the
    // instance.
    instance() = this;
    kavro_verify_set_log_callback(&LogCapture::on_log);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    // The callback is removed before the pointer is cleared.
    kavro_verify_set_log_callback(nullptr);
    instance() = nullptr;
  }

  // Returns a copy taken under the lock, so tests can read it while callbacks keep arriving.
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.message);
    return out;
  }
  bool contains(const std::string& message) const {
    const auto m = messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }
  bool contains_prefix(const std::string& prefix) const {
    for (const auto& m : messages())
      if (m.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Index of the first line equal to `message` at or after `from`, or -1.
  int index_of(const std::string& message, int from = 0) const {
    const auto m = messages();
    for (int i = from; i < static_cast<int>(m.size()); ++i)
      if (m[i] == message) return i;
    return -1;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static LogCapture*& instance() {
    static LogCapture* p = nullptr;
    return p;
  }
  static void on_log(int32_t level, const char* target, const char* message) {
    if (LogCapture* self = instance()) {
      std::lock_guard lock(self->mutex_);
      // The target and message are copied into strings, so no pointer from the library is kept
      // after the call.
      self->lines_.push_back({level, target, message});
    }
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace kavro::test
