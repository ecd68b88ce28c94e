// Structured logging: events with a level, a target (the module path of the code that logs),
// ordered fields and the spans that enclose them.
//
// Nothing is written until a subscriber is installed. Every log macro tests the process-wide
// level ceiling first (one relaxed atomic load) and then the target filter, so an event the
// filter drops costs no formatting: the message and field expressions are never evaluated.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace kavro::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field value, kept as the text it is written as.
struct Value {
  enum class Form : std::uint8_t { Text, Display, Plain };
  Form form;
  std::string text;
};

// Text recorded as text: written in double quotes with escapes.
Value str(std::string_view s);
// A value recorded for display: written as it stands.
Value display(std::string_view s);
// Numbers and booleans: written bare.
template <class T>
  requires std::is_arithmetic_v<T>
Value num(T v) {
  if constexpr (std::is_same_v<T, bool>) return Value{Value::Form::Plain, v ? "true" : "false"};
  else return Value{Value::Form::Plain, fmt::format("{}", v)};
}

// Debug form of an optional text: Some("…") or None.
std::string debug_option(const std::string* value);
// Quoted debug form of a text: "a\"b".
std::string debug_quote(std::string_view s);

struct Field {
  std::string_view name;
  Value value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>* fields;  // never null
  // The enclosing spans as the text line shows them, outermost first, each followed by ':'
  // ("outer:inner{k=v}:"); empty outside every span.
  std::string_view spans;
};

// Called for every event that passed the filter, after the text line was written.
using EventObserver = void (*)(const Event&);

struct SubscriberConfig {
  std::string filter;      // directives; invalid or empty gives "info"
  bool colour = true;
  bool to_stderr = false;  // the text lines go to standard error instead of standard output
  EventObserver observer = nullptr;
};

// Installs the process-wide subscriber. Returns false (and changes nothing) when one is
// already installed.
bool install_subscriber(const SubscriberConfig& config);
bool subscriber_installed() noexcept;

// The cheap pre-test of every log macro.
bool enabled(Level level, std::string_view target) noexcept;

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// The spans open on one line of execution, innermost last. A stack never changes once built
// and is shared by reference, so a coroutine can keep the one it was started in and have it
// installed on whichever thread resumes it (see kavro/core/span_executor.hpp).
class SpanStack {
 public:
  struct Frame;
  SpanStack() = default;
  bool empty() const noexcept { return top_ == nullptr; }
  // This stack with the span `name{fields}` opened innermost.
  SpanStack with(std::string_view name, std::vector<Field> fields) const;
  // The spans as a text line shows them (see Event::spans).
  std::string text() const;
  const Frame* innermost() const noexcept { return top_.get(); }
  friend bool operator==(const SpanStack&, const SpanStack&) = default;

 private:
  explicit SpanStack(std::shared_ptr<const Frame> top) : top_(std::move(top)) {}
  std::shared_ptr<const Frame> top_;
  friend class Span;
};

// The spans the calling thread's events are written in right now.
SpanStack current_spans();

// Makes `spans` the calling thread's spans until destroyed, then puts back the ones before.
// Scopes nest and must end in reverse order, on the thread that made them.
class SpanScope {
 public:
  explicit SpanScope(SpanStack spans);
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;
  ~SpanScope();

 private:
  SpanStack previous_;
};

// An open span for synchronous code: events logged on this thread while it lives carry its
// name and fields, inside the spans that were open when it was made. It must not live across
// a suspension point of a coroutine; an asynchronous operation opens its span with
// kavro::core::in_span instead.
class Span {
 public:
  Span(std::string_view name, std::vector<Field> fields);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

 private:
  std::shared_ptr<const SpanStack::Frame> frame_;
  SpanStack previous_;
};

// Parses a filter text; exposed for tests. Returns false when a directive does not parse.
struct Directive {
  std::string target;  // empty: every target
  int max_level;       // 0 = off, 1..5
};
bool parse_filter(std::string_view text, std::vector<Directive>& out);

}  // namespace kavro::log

#define KAVRO_LOG_AT(level, target, ...)                                               \
  do {                                                                                 \
    if (::kavro::log::enabled((level), (target)))                                      \
      ::kavro::log::emit((level), (target), ::fmt::format(__VA_ARGS__));               \
  } while (0)

// An event with fields: KLOG_EVENT(Level::Info, target, message_expr, Field{...}, ...).
#define KLOG_EVENT(level, target, message, ...)                                        \
  do {                                                                                 \
    if (::kavro::log::enabled((level), (target)))                                      \
      ::kavro::log::emit((level), (target), (message), {__VA_ARGS__});                 \
  } while (0)

#define KLOG_ERROR(target, ...) KAVRO_LOG_AT(::kavro::log::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KAVRO_LOG_AT(::kavro::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KAVRO_LOG_AT(::kavro::log::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KAVRO_LOG_AT(::kavro::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_TRACE(target, ...) KAVRO_LOG_AT(::kavro::log::Level::Trace, target, __VA_ARGS__)
