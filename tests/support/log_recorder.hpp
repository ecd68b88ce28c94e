// The one recorder of log events for tests: a subscriber at every level, installed once per
// process by the first recorder constructed, keeps every event with its fields. Constructing a
// recorder clears the record, so each test starts from an empty one. The fixtures' own recorder
// names (EventRecorder, RegistryLog, EventCapture) are views over this record.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kavro/common/log.hpp"

namespace kavro::test {

struct LoggedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, as written: texts quoted, numbers bare
  std::string spans;  // the enclosing spans as the line shows them: "outer:inner{k=v}:", or empty

  // The value of the field `name`, or "<absent>".
  std::string field(const std::string& name) const {
    for (const auto& [k, v] : fields)
      if (k == name) return v;
    return "<absent>";
  }
};

class LogRecorder {
 public:
  LogRecorder() {
    static const bool installed = [] {
      log::SubscriberConfig cfg;
      cfg.filter = "trace";
      cfg.colour = false;
      cfg.to_stderr = true;
      cfg.observer = &LogRecorder::observe;
      return log::install_subscriber(cfg);
    }();
    (void)installed;
    clear();
  }
  static void clear() {
    std::lock_guard lock(mutex());
    store().clear();
  }
  static std::vector<LoggedEvent> events() {
    std::lock_guard lock(mutex());
    return store();
  }

 private:
  static void observe(const log::Event& e) {
    LoggedEvent r{e.level, std::string(e.target), std::string(e.message), {}, std::string(e.spans)};
    for (const auto& f : *e.fields) r.fields.emplace_back(std::string(f.name), f.value.text);
    std::lock_guard lock(mutex());
    store().push_back(std::move(r));
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LoggedEvent>& store() {
    static std::vector<LoggedEvent> v;
    return v;
  }
};

}  // namespace kavro::test
