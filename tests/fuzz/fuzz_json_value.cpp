// The strict JSON reader on free-form JSON: whatever it accepts, the compact and the pretty
// writer give back text that reads as the same value.
#include "fuzz_support.hpp"
#include "kavro/core/json/json.hpp"

namespace json = kavro::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kavro::fuzz::as_text(data, size);
  kavro::fuzz::check_write_read_stable(
      text, [](std::string_view t) { return json::from_json<json::Value>(t); },
      [](const json::Value& v) { return json::to_json(v); }, "json::Value compact");
  if (auto v = json::from_json<json::Value>(text)) {
    const std::string compact = json::to_json(*v);
    auto pretty = json::from_json<json::Value>(json::to_json_pretty(*v));
    kavro::fuzz::require(static_cast<bool>(pretty), "pretty text reads back", compact);
    kavro::fuzz::require(json::to_json(*pretty) == compact, "pretty text reads as the same value", compact);
  }
  return 0;
}
