/*
 * Builds the query URL for a DNS JSON API and reads its JSON answer into TXT texts.
 * parse_dns_json_response rejects a body that is not JSON and reports a nonzero Status as a DNS
 * error. It then collects the string data of each object in the Answer array, with surrounding
 * quotes stripped. An answer that yields no text is an error too.
 */
#include <fmt/format.h>

#include <limits>

#include "kavro/common/log.hpp"
#include "kavro/core/dns/dns_json.hpp"
#include "kavro/core/json/json.hpp"

namespace kavro::core::dns {

namespace json = kavro::core::json;

namespace {
constexpr std::string_view kTarget = "kavro_verify_core::dns";
}

std::string dns_json_request_url(std::string_view endpoint, std::string_view name) {
  // The name is inserted as given and the type is fixed to TXT, giving the endpoint followed by
  // ?name=example.com&type=TXT.
  return fmt::format("{}?name={}&type=TXT", endpoint, name);
}

Result<std::vector<std::string>, VerifyError> parse_dns_json_response(std::string_view body) {
  auto parsed = json::from_json<json::Value>(body);
  if (!parsed) {
    // The HTTP client's fixed text for a body that does not decode; the reader's detail stays out.
    return make_err(VerifyError::dns_error("Failed to parse DNS JSON response: error decoding response body"));
  }
  const json::Value& root = *parsed;
  std::vector<std::string> texts;
  // A root that is not an object yields no texts, so it ends in the "No TXT records" error.
  if (root.kind() == json::Value::Kind::Object) {
    const auto& obj = root.as_object();
    if (const auto status = obj.find("Status"); status != obj.end()) {
      const json::Value& v = status->second;
      if (v.kind() == json::Value::Kind::Signed && v.as_signed() != 0)
        return make_err(VerifyError::dns_error(fmt::format("DNS JSON API returned error status: {}", v.as_signed())));
      // An unsigned Status above the largest int64 is not treated as an error. A missing Status,
      // or one of any other JSON kind, is ignored too.
      if (v.kind() == json::Value::Kind::Unsigned && v.as_unsigned() != 0 &&
          v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return make_err(VerifyError::dns_error(fmt::format("DNS JSON API returned error status: {}", v.as_unsigned())));
    }
    if (const auto answer = obj.find("Answer");
        answer != obj.end() && answer->second.kind() == json::Value::Kind::Array) {
      // Answer elements that are not objects, or that lack a string data field, are skipped rather
      // than failing the parse.
      for (const json::Value& element : answer->second.as_array()) {
        if (element.kind() != json::Value::Kind::Object) continue;
        const auto& e = element.as_object();
        const auto data = e.find("data");
        if (data == e.end() || data->second.kind() != json::Value::Kind::String) continue;
        // Every leading and trailing double quote is removed, so a data value written with its
        // quotes, "v=1", is kept as v=1. A value made only of quotes becomes empty but is still
        // kept.
        std::string_view text = data->second.as_string();
        while (!text.empty() && text.front() == '"') text.remove_prefix(1);
        while (!text.empty() && text.back() == '"') text.remove_suffix(1);
        texts.emplace_back(text);
      }
    }
  }
  if (texts.empty()) return make_err(VerifyError::dns_error("No TXT records found in DNS JSON response"));
  KLOG_EVENT(log::Level::Debug, kTarget, "DNS JSON API: parsed TXT records", log::Field{"count", log::num(texts.size())});
  return texts;
}

}  // namespace kavro::core::dns
