#include "logging_bridge.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kavro/common/json_text.hpp"
#include "kavro_verify.h"

namespace kavro::ffi {
namespace {

std::atomic<KavroVerifyLogCallback> g_callback{nullptr};
std::once_flag g_logging_once;

// NUL-terminated copy of a text for the callback; a text holding a NUL becomes empty.
std::string c_copy(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return {};
  return std::string(s);
}

void append_log_field(std::string& out, const log::Field& field) {
  if (field.name == "message") {
    out = field.value.text;
    return;
  }
  if (!out.empty()) out += ", ";
  out += field.name;
  out += '=';
  out += field.value.text;
}

void forward_log_event(const log::Event& event) {
  const KavroVerifyLogCallback cb = g_callback.load();
  if (!cb) return;
  std::string target = c_copy(event.target);
  std::string message = c_copy(build_callback_message(event));
  cb(static_cast<int32_t>(event.level), target.c_str(), message.c_str());
  // The host saw these only for the duration of the call.
  if (!target.empty()) target[0] = '\0';
  if (!message.empty()) message[0] = '\0';
}

const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v;
}

}  // namespace

std::string build_callback_message(const log::Event& event) {
  std::string out;
  append_log_field(out, log::Field{"message", log::display(event.message)});
  for (const auto& f : *event.fields) append_log_field(out, f);
  return out;
}

void init_logging() {
  std::call_once(g_logging_once, [] {
    log::SubscriberConfig config;
    const char* filter = env_text("KAVRO_LOG");
    config.filter = filter && *filter ? filter : "info";
    // Only a non-empty text turns colours off; a value that is not valid text does not.
    const char* no_colour = env_text("NO_COLOR");
    config.colour = !(no_colour && *no_colour && is_valid_utf8(no_colour));
    config.observer = &forward_log_event;
    log::install_subscriber(config);
  });
}

}  // namespace kavro::ffi

extern "C" KAVRO_VERIFY_API void kavro_verify_set_log_callback(KavroVerifyLogCallback callback) {
  if (!callback) {
    kavro::ffi::g_callback.exchange(nullptr);
    return;
  }
  kavro::ffi::g_callback.exchange(callback);
  KLOG_INFO(kavro::ffi::kTarget, "Log callback registered");
}
