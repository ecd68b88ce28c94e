// Records every log event of the test process, for tests of the library's own lines.
// Installs the process-wide subscriber (each test runs in its own process).
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/log.hpp"

namespace kavro::test {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::string fields;  // "name=value, name=value"
};

class LogCapture {
 public:
  // Installs a subscriber at `filter` whose text lines go to standard error.
  static void install(const char* filter = "trace") {
    log::SubscriberConfig config;
    config.filter = filter;
    config.colour = false;
    config.to_stderr = true;
    config.observer = &observe;
    log::install_subscriber(config);
  }

  static std::vector<CapturedEvent> events() {
    std::lock_guard lock(mutex());
    return store();
  }

  static void clear() {
    std::lock_guard lock(mutex());
    store().clear();
  }

  // A copy of the first event whose message contains `text`.
  static std::optional<CapturedEvent> find(std::string_view text) {
    std::lock_guard lock(mutex());
    for (const auto& e : store()) {
      if (e.message.find(text) != std::string::npos) return e;
    }
    return std::nullopt;
  }

  static bool saw(std::string_view text) { return find(text).has_value(); }

  // Index of the first event containing `text`, or -1.
  static int index_of(std::string_view text) {
    std::lock_guard lock(mutex());
    const auto& s = store();
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i].message.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<CapturedEvent>& store() {
    static std::vector<CapturedEvent> events;
    return events;
  }
  static void observe(const log::Event& event) {
    CapturedEvent e{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : *event.fields) {
      if (!e.fields.empty()) e.fields += ", ";
      e.fields += std::string(f.name) + "=" + f.value.text;
    }
    std::lock_guard lock(mutex());
    store().push_back(std::move(e));
  }
};

}  // namespace kavro::test
