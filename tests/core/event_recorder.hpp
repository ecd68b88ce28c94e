// Records every core log event with its fields, for tests that check structured fields as well
// as messages (the subscriber is installed once per process, at every level).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/log.hpp"

namespace kavro::test {

struct FieldedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;  // as written: text fields quoted, numbers bare
};

class EventRecorder {
 public:
  EventRecorder() {
    static const bool installed = [] {
      log::SubscriberConfig cfg;
      cfg.filter = "trace";
      cfg.colour = false;
      cfg.to_stderr = true;
      cfg.observer = &EventRecorder::observe;
      return log::install_subscriber(cfg);
    }();
    (void)installed;
    clear();
  }
  static void clear() {
    std::lock_guard lock(mutex());
    store().clear();
  }
  static std::vector<FieldedEvent> events() {
    std::lock_guard lock(mutex());
    return store();
  }
  // Messages at `level` (any level when `level` is 0) starting with `prefix`, in order.
  static std::vector<std::string> messages(int level = 0, std::string_view prefix = {}) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if ((level == 0 || static_cast<int>(e.level) == level) && std::string_view(e.message).starts_with(prefix))
        out.push_back(e.message);
    return out;
  }
  static const FieldedEvent* find(std::string_view message, const std::vector<FieldedEvent>& all) {
    for (const auto& e : all)
      if (e.message == message) return &e;
    return nullptr;
  }

 private:
  static void observe(const log::Event& e) {
    FieldedEvent f{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& field : *e.fields) {
      f.fields[std::string(field.name)] = field.value.text;
    }
    std::lock_guard lock(mutex());
    store().push_back(std::move(f));
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<FieldedEvent>& store() {
    static std::vector<FieldedEvent> v;
    return v;
  }
};

inline constexpr int kError = 1, kWarn = 2, kInfo = 3, kDebug = 4;

}  // namespace kavro::test
