#include "kavro/common/log.hpp"

#include "kavro/common/log_gate.hpp"
#include "kavro/common/process_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace kavro::log {
namespace {

struct Subscriber {
  std::vector<Directive> directives;
  bool colour = true;
  bool to_stderr = false;
  EventObserver observer = nullptr;
};

// 0 until a subscriber is installed, then the most verbose level any directive enables.
std::atomic<int> g_ceiling{0};
std::atomic<const Subscriber*> g_subscriber{nullptr};
// Held only while a subscriber is built: nothing logs under it.
constinit ProcessLock g_install_mutex{AcrossFork::Hold};
// Orders whole lines on the output and guards nothing in memory; a write may wait on a full
// pipe, so a fork does not wait for it.
constinit ProcessLock g_write_mutex{AcrossFork::Reset};

// The spans of whatever runs on this thread now: a coroutine's executor installs its own
// around each resumption, synchronous spans open on top of them.
thread_local SpanStack t_spans;
thread_local const GateScope* t_gates = nullptr;

// Holds every gate enclosing this thread's code open for one delivery, or none when one of them
// is closed.
class GatePass {
 public:
  GatePass() noexcept {
    for (const GateScope* g = t_gates; g; g = g->outer()) {
      if (g->gate() && !g->gate()->enter()) {
        release_until(g);
        open_ = false;
        return;
      }
    }
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  ~GatePass() {
    if (open_) release_until(nullptr);
  }
  bool open() const noexcept { return open_; }

 private:
  static void release_until(const GateScope* stop) noexcept {
    for (const GateScope* g = t_gates; g != stop; g = g->outer())
      if (g->gate()) g->gate()->leave();
  }
  bool open_ = true;
};

bool any_gate_closed() noexcept {
  for (const GateScope* g = t_gates; g; g = g->outer())
    if (g->gate() && g->gate()->is_closed()) return true;
  return false;
}

bool parse_level(std::string_view text, int& out) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}};
  for (auto [name, value] : kLevels) {
    if (lower == name) {
      out = value;
      return true;
    }
  }
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A directive's target covers a module path and everything below it ("a::b" covers "a::b::c").
bool target_covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

int level_for(const Subscriber& s, std::string_view target) {
  int best_len = -1;
  int level = 0;
  for (const auto& d : s.directives) {
    if (d.target.empty()) {
      if (best_len < 0) level = d.max_level, best_len = 0;
    } else if (target_covers(d.target, target) && static_cast<int>(d.target.size()) >= best_len) {
      best_len = static_cast<int>(d.target.size());
      level = d.max_level;
    }
  }
  return level;
}

void append_field_text(std::string& out, const Field& f) {
  out += f.name;
  out += '=';
  out += f.value.text;
}

// Plain calendar arithmetic: gmtime_r takes the C library's time-zone lock, which a child
// forked while another thread held it (writing a line of its own) would wait on for good.
std::string timestamp() {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(now - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

}  // namespace

struct SpanStack::Frame {
  std::string name;
  std::string fields;  // "k=v k2=v2", empty for none
  std::shared_ptr<const Frame> parent;
};

namespace {

// Outermost first.
std::vector<const SpanStack::Frame*> frames_of(const SpanStack::Frame* top) {
  std::vector<const SpanStack::Frame*> out;
  for (const SpanStack::Frame* f = top; f; f = f->parent.get()) out.push_back(f);
  std::reverse(out.begin(), out.end());
  return out;
}

void append_spans(std::string& line, const std::vector<const SpanStack::Frame*>& frames, bool colour) {
  for (const auto* span : frames) {
    if (colour) line += "\x1b[1m";
    line += span->name;
    if (colour) line += "\x1b[0m";
    if (!span->fields.empty()) {
      line += '{';
      line += span->fields;
      line += '}';
    }
    line += ':';
  }
}

void write_line(const Subscriber& s, Level level, std::string_view target, std::string_view message,
                const std::vector<Field>& fields, const std::vector<const SpanStack::Frame*>& spans) {
  static constexpr std::string_view kNames[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view kColours[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  const int idx = static_cast<int>(level);
  std::string line;
  line.reserve(128 + message.size());
  if (s.colour) line += "\x1b[2m";
  line += timestamp();
  if (s.colour) line += "\x1b[0m";
  line += ' ';
  if (s.colour) line += kColours[idx];
  line += kNames[idx];
  if (s.colour) line += "\x1b[0m";
  line += ' ';
  append_spans(line, spans, s.colour);
  if (!spans.empty()) line += ' ';
  if (s.colour) line += "\x1b[2m";
  line += target;
  line += ':';
  if (s.colour) line += "\x1b[0m";
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    append_field_text(line, f);
  }
  line += '\n';
  std::lock_guard lock(g_write_mutex);
  const int fd = s.to_stderr ? STDERR_FILENO : STDOUT_FILENO;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;  // a closed or failing output must not stop the library
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace {

// Characters beyond ASCII that the debug form shows as \u{...} because they print nothing of
// their own: controls, format characters, surrogates, private use, and every separator but
// the ASCII space (Unicode categories Cc, Cf, Cs, Co, Zl, Zp and Zs).
constexpr std::pair<char32_t, char32_t> kNonPrintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

bool printable_beyond_ascii(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                                    [](char32_t v, const auto& range) { return v < range.first; });
  return it == std::begin(kNonPrintable) || cp > std::prev(it)->second;
}

// Length and code point of the well-formed UTF-8 sequence at the start of `s`; 0 when there is none.
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
          break;
        }
        char32_t cp = 0;
        const std::size_t len = c < 0x80 ? 0 : decode_utf8(s.substr(i), cp);
        if (len > 0 && !printable_beyond_ascii(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
          i += len - 1;
        } else {
          out += static_cast<char>(c);  // printable characters, and bytes that are not UTF-8, pass as they are
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string debug_option(const std::string* value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

Value str(std::string_view s) { return Value{Value::Form::Text, debug_quote(s)}; }
Value display(std::string_view s) { return Value{Value::Form::Display, std::string(s)}; }

bool parse_filter(std::string_view text, std::vector<Directive>& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view part = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    int level = 0;
    if (eq == std::string_view::npos) {
      if (parse_level(part, level)) {
        out.push_back({"", level});
      } else if (valid_target(part)) {
        out.push_back({std::string(part), 5});  // a bare target enables all of its levels
      } else {
        return false;
      }
    } else {
      const auto target = trim(part.substr(0, eq));
      if (!valid_target(target) || !parse_level(trim(part.substr(eq + 1)), level)) return false;
      out.push_back({std::string(target), level});
    }
  }
  return !out.empty();
}

bool install_subscriber(const SubscriberConfig& config) {
  std::lock_guard lock(g_install_mutex);
  if (g_subscriber.load()) return false;
  auto* s = new Subscriber;  // lives until the process ends, like every event that may still refer to it
  if (!parse_filter(config.filter, s->directives)) s->directives = {{"", 3}};
  s->colour = config.colour;
  s->to_stderr = config.to_stderr;
  s->observer = config.observer;
  int ceiling = 0;
  for (const auto& d : s->directives) ceiling = std::max(ceiling, d.max_level);
  g_subscriber.store(s);
  g_ceiling.store(ceiling);
  return true;
}

bool subscriber_installed() noexcept { return g_subscriber.load(std::memory_order_acquire) != nullptr; }

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > g_ceiling.load(std::memory_order_relaxed)) return false;
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (t_gates && any_gate_closed()) return false;
  return s && static_cast<int>(level) <= level_for(*s, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  // The host's callback may fork, and the fork would wait for that lock.
  assert(!holding_lock_taken_before_fork());
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s) return;
  const GatePass pass;
  if (!pass.open()) return;
  const auto spans = frames_of(t_spans.innermost());
  write_line(*s, level, target, message, fields, spans);
  if (s->observer) {
    std::string span_text;
    append_spans(span_text, spans, false);
    s->observer(Event{level, target, message, &fields, span_text});
  }
}

void Gate::close() noexcept {
  closed_.store(true);
  // A delivery is a write and one callback; wait for those already under way.
  while (delivering_.load() != 0) std::this_thread::yield();
}

bool Gate::enter() const noexcept {
  delivering_.fetch_add(1);
  if (!closed_.load()) return true;
  delivering_.fetch_sub(1);
  return false;
}

GateScope::GateScope(const Gate* gate) noexcept : gate_(gate), outer_(t_gates) { t_gates = this; }

GateScope::~GateScope() { t_gates = outer_; }

SpanStack SpanStack::with(std::string_view name, std::vector<Field> fields) const {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) text += ' ';
    append_field_text(text, fields[i]);
  }
  return SpanStack(std::make_shared<const Frame>(Frame{std::string(name), std::move(text), top_}));
}

std::string SpanStack::text() const {
  std::string out;
  append_spans(out, frames_of(top_.get()), false);
  return out;
}

SpanStack current_spans() { return t_spans; }

SpanScope::SpanScope(SpanStack spans) : previous_(std::exchange(t_spans, std::move(spans))) {}

SpanScope::~SpanScope() { t_spans = std::move(previous_); }

Span::Span(std::string_view name, std::vector<Field> fields) {
  if (!subscriber_installed()) return;
  previous_ = t_spans;
  t_spans = previous_.with(name, std::move(fields));
  frame_ = t_spans.top_;
}

Span::~Span() {
  // Only the innermost span can close; anything else means this one outlived the stretch of
  // code it was made in, and the scope that installed the thread's spans puts them back.
  if (frame_ && t_spans.top_ == frame_) t_spans = std::move(previous_);
}

}  // namespace kavro::log
