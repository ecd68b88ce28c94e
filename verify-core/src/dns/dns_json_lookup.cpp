/*
 * Looks up a name's TXT records through two DNS JSON APIs, Google's and Cloudflare's, and turns
 * the answer into a steward-record parse result. query_dns_json_api builds one HTTP client and
 * races a GET to both endpoints, taking whichever finishes first. If that answer fails, it makes
 * one more request. read_answer and parse_dns_json_response turn the body into a list of TXT
 * texts. json_api_source_task wraps the first text's parse, or the error, in a SourceTaskEnd
 * tagged with the host and "json-api".
 */
#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "kavro/common/log.hpp"
#include "kavro/core/dns/dns_json.hpp"
#include "kavro/core/dns/dns_wire.hpp"
#include "kavro/core/dns/steward_lookup.hpp"
#include "kavro/core/https/http_client.hpp"
#include "kavro/core/dns/spawned_task.hpp"
#include "kavro/core/https/network_settings.hpp"

namespace kavro::core::dns {

namespace {

constexpr std::string_view kTarget = "kavro_verify_core::dns";

https::Request dns_json_get(std::string url) {
  https::Request request;
  request.url = std::move(url);
  add_dns_json_accept_header(request);
  return request;
}

// A body the client could not read is reported as a DNS error before any parsing.
Result<std::vector<std::string>, VerifyError> read_answer(const https::Response& response) {
  if (response.body_error)
    return make_err(VerifyError::dns_error(fmt::format("Failed to parse DNS JSON response: {}", *response.body_error)));
  return parse_dns_json_response(response.body);
}

// Success means the request completed with a status from 200 to 299; for example, 204 passes and
// 304 does not.
bool success(const https::Outcome& o) { return o.ok() && o->status >= 200 && o->status <= 299; }

// Logs either the transport error or the non-2xx status, naming the service that answered first.
void warn_failure(const char* service, const https::Outcome& o) {
  if (!o) {
    KLOG_WARN(kTarget, "DNS JSON API: {} failed: {}", service, o.error().message);
  } else {
    KLOG_WARN(kTarget, "DNS JSON API: {} returned status {}", service, https::status_text(o->status));
  }
}

}  // namespace

void add_dns_json_accept_header(https::Request& request) { request.headers.push_back({"Accept", "application/dns-json"}); }

asio::awaitable<Result<std::vector<std::string>, VerifyError>> query_dns_json_api(std::string name,
                                                                                   std::chrono::nanoseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  const https::NetworkSettings settings = https::network_settings();
  https::ClientOptions options;
  options.default_headers = false;  // no User-Agent, nothing but the Accept header below
  options.connect_timeout = https::kConnectTimeout;
  // The request time-out is capped by cap_request_timeout and also used as the read time-out.
  options.request_timeout = https::cap_request_timeout(timeout);
  options.read_timeout = options.request_timeout;
  options.max_body_bytes = kDnsAnswerMaxBodyBytes;
  auto client = https::HttpClient::create(options);
  if (!client) co_return make_err(VerifyError::dns_error(fmt::format("Failed to create HTTP client: {}", client.error())));

  const std::string google_url = dns_json_request_url(settings.dns_json_google_url, name);
  const std::string cloudflare_url = dns_json_request_url(settings.dns_json_cloudflare_url, name);
  KLOG_EVENT(log::Level::Debug, kTarget, "DNS JSON API: querying Google and Cloudflare in parallel",
             log::Field{"hostname", log::str(name)});

  // The first completion decides; the other request is cancelled and its answer never read.
  auto first =
      co_await on_own_strand(client->send(dns_json_get(google_url)) || client->send(dns_json_get(cloudflare_url)));
  // Index 0 is the Google request and index 1 the Cloudflare one, matching the operand order of
  // the race.
  const char* service = first.index() == 0 ? "Google" : "Cloudflare";
  https::Outcome outcome = first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first));
  if (success(outcome)) {
    KLOG_DEBUG(kTarget, "DNS JSON API: {} responded first", service);
    co_return read_answer(*outcome);
  }
  // A failed first answer is only logged, and the result then depends on the fallback alone.
  warn_failure(service, outcome);

  // The fallback is a single sequential request to the Cloudflare endpoint, whichever service
  // answered first.
  const https::Outcome fallback = co_await client->send(dns_json_get(cloudflare_url));
  if (!fallback) co_return make_err(VerifyError::dns_error(fmt::format("DNS JSON API fallback failed: {}", fallback.error().message)));
  if (!success(fallback))
    co_return make_err(VerifyError::dns_error(
        fmt::format("DNS JSON API fallback returned status {}", https::status_text(fallback->status))));
  co_return read_answer(*fallback);
}

asio::awaitable<SourceTaskEnd> json_api_source_task(std::string name, std::string host, std::chrono::nanoseconds timeout) {
  auto texts = co_await query_dns_json_api(std::move(name), timeout);
  if (!texts) co_return SourceTaskEnd{std::move(host), "json-api", make_err(std::move(texts).error())};
  // Only the first TXT text is parsed. parse_dns_json_response never returns an empty list, so
  // front() always has an element.
  co_return SourceTaskEnd{std::move(host), "json-api", parse_steward_txt_record(texts->front())};
}

}  // namespace kavro::core::dns
