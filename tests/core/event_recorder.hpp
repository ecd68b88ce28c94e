// Records every core log event with its fields, for tests that check structured fields as well
// as messages (the subscriber is installed once per process, at every level).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/log.hpp"
#include "log_recorder.hpp"

namespace kavro::test {

struct FieldedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;  // as written: text fields quoted, numbers bare
  std::string spans;                          // the enclosing spans, e.g. "outer:inner{k=v}:"
};

class EventRecorder : public LogRecorder {
 public:
  static std::vector<FieldedEvent> events() {
    std::vector<FieldedEvent> out;
    for (auto& e : LogRecorder::events()) {
      FieldedEvent f{e.level, std::move(e.target), std::move(e.message), {}, std::move(e.spans)};
      for (auto& [name, value] : e.fields) f.fields[name] = std::move(value);
      out.push_back(std::move(f));
    }
    return out;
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
};

inline constexpr int kError = 1, kWarn = 2, kInfo = 3, kDebug = 4;

}  // namespace kavro::test
