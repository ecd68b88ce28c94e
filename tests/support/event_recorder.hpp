// Records the log events of a test: the first EventRecorder of the process installs the
// process-wide subscriber (filter "trace") with an observer; every EventRecorder starts empty.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/common/log.hpp"

namespace kavro::test {

// A log event copied into owned strings, so it lives on after the observer call returns.
struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, written value

  // Returns the first field with that name; an absent field and an empty value both give "".
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return {};
  }
};

class EventRecorder {
 public:
  EventRecorder() {
    // A function-local static: the lambda runs once per process, so only the first recorder
    // installs the subscriber, and later ones reuse it.
    static const bool installed = [] {
      log::SubscriberConfig config;
      config.filter = "trace";
      config.colour = false;
      config.observer = &EventRecorder::observe;
      return log::install_subscriber(config);
    }();
    (void)installed;
    std::lock_guard lock(mutex());
    // Clearing the shared sink on each construction starts every test from an empty record.
    sink().clear();
  }

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex());
    // Returns a copy made under the lock, so callers can iterate while `observe` keeps appending.
    return sink();
  }

  // Events whose message equals `message` exactly.
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  std::size_t count(std::string_view message) const { return with_message(message).size(); }
  // Unlike `with_message`, this also requires the level to match.
  bool has(log::Level level, std::string_view message) const {
    const auto all = events();
    return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.level == level && e.message == message; });
  }

 private:
  // Static so it can serve as a plain observer function pointer; it copies every field before it
  // takes the lock.
  static void observe(const log::Event& event) {
    CapturedEvent e{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : *event.fields) e.fields.emplace_back(std::string(f.name), f.value.text);
    std::lock_guard lock(mutex());
    sink().push_back(std::move(e));
  }
  // The function-local mutex and sink exist before the first `observe` call, whatever the static
  // initialisation order.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<CapturedEvent>& sink() {
    static std::vector<CapturedEvent> v;
    return v;
  }
};

}  // namespace kavro::test
