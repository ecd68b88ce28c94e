/*
 * Fetches the steward key from an HTTPS endpoint through a pinned client. query_https_source opens
 * a span and calls query_source, which builds the client from endpoint, time-out and optional
 * certificate pin; get_steward_key wraps fetch_steward_key in its own span. That coroutine GETs
 * {base}/v1/steward-key and checks cancellation, status, body, JSON parse and the PQC fingerprint
 * in that order. query_additional_https runs the whole chain under a deadline and turns its ending
 * into a time-out, an error or the response.
 */
#include "kavro/core/validation/steward_key_source.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "kavro/common/log.hpp"
#include "kavro/common/url_text.hpp"
#include "kavro/core/deadline.hpp"
#include "kavro/core/https/http_client.hpp"
#include "kavro/core/registry/registry_client.hpp"
#include "kavro/core/span_executor.hpp"

namespace kavro::core {

namespace {

constexpr std::string_view kHttpsTarget = "kavro_verify_core::https";
constexpr std::string_view kValidationTarget = "kavro_verify_core::validation";

asio::awaitable<Result<StewardKeyResponse, VerifyError>> fetch_steward_key(PinnedHttpsClient client) {
  const std::string url = fmt::format("{}/v1/steward-key", client.base_url);
  // What texts and log lines show: the URL without the credentials the request carries.
  const std::string shown = url_for_display(url);
  KLOG_EVENT(log::Level::Debug, kHttpsTarget, "HTTPS: Fetching steward key...", log::Field{"url", log::display(shown)},
             log::Field{"user_agent", log::display(https::kUserAgent)});
  const https::Outcome outcome = co_await client.client.get(url);
  // Abandoned at the caller's deadline: the outcome is the caller's time-out, not a failure here.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return make_err(VerifyError::https_error("request abandoned at its deadline"));

  if (!outcome) {
    KLOG_EVENT(log::Level::Warn, kHttpsTarget, "HTTPS request failed", log::Field{"url", log::display(shown)},
               log::Field{"error", log::display(outcome.error().message)});
    co_return make_err(VerifyError::https_error(fmt::format("Request to {} failed: {}", shown, outcome.error().message)));
  }
  const std::string status = https::status_text(outcome->status);
  KLOG_EVENT(log::Level::Debug, kHttpsTarget, "HTTPS: Response received", log::Field{"url", log::display(shown)},
             log::Field{"status", log::display(status)});
  // Any 2xx status goes on to parsing; 1xx and 3xx fail like 4xx and 5xx.
  if (outcome->status < 200 || outcome->status > 299) {
    KLOG_EVENT(log::Level::Warn, kHttpsTarget, "HTTPS: Non-success status", log::Field{"url", log::display(shown)},
               log::Field{"status", log::display(status)});
    co_return make_err(VerifyError::https_error(fmt::format("HTTP {} from {}", status, shown)));
  }
  // A body error from the client takes precedence, and the body is parsed only when there is none.
  std::optional<std::string> body_error = outcome->body_error;
  std::optional<StewardKeyResponse> record;
  if (!body_error) {
    auto parsed = json::from_json<StewardKeyResponse>(outcome->body);
    // The client's fixed description: the reader's detail and position stay out of the message.
    if (!parsed) body_error = "error decoding response body";
    else record = std::move(parsed).value();
  }
  if (body_error) {
    KLOG_EVENT(log::Level::Warn, kHttpsTarget, "HTTPS: Failed to parse JSON response", log::Field{"url", log::display(shown)},
               log::Field{"error", log::display(*body_error)});
    co_return make_err(VerifyError::https_error(fmt::format("Failed to parse response from {}: {}", shown, *body_error)));
  }
  KLOG_EVENT(log::Level::Info, kHttpsTarget, "HTTPS: Steward key received successfully", log::Field{"url", log::display(shown)},
             log::Field{"classical_algo", log::display(record->classical.algorithm)},
             log::Field{"pqc_algo", log::display(record->pqc.algorithm)}, log::Field{"revision", log::num(record->revision)});
  // The response is returned only after its PQC key matches its fingerprint; the classical key is
  // not checked here.
  auto checked = check_pqc_fingerprint(record->pqc);
  if (!checked) co_return make_err(std::move(checked).error());
  co_return std::move(*record);
}

asio::awaitable<Result<StewardKeyResponse, VerifyError>> get_steward_key(PinnedHttpsClient client) {
  return in_span("get_steward_key", {}, fetch_steward_key(std::move(client)));
}

asio::awaitable<Result<StewardKeyResponse, VerifyError>> query_source(std::string endpoint, std::chrono::nanoseconds timeout,
                                                                      std::optional<std::string> certificate_pin) {
  // A client that cannot be built fails the query before any request.
  auto client = create_pinned_https_client(endpoint, timeout, certificate_pin);
  if (!client) co_return make_err(std::move(client).error());
  co_return co_await get_steward_key(std::move(*client));
}

}  // namespace

asio::awaitable<Result<StewardKeyResponse, VerifyError>> query_https_source(std::string endpoint,
                                                                            std::chrono::nanoseconds timeout,
                                                                            std::optional<std::string> certificate_pin) {
  // The display form is built here, before endpoint is moved into query_source below.
  std::vector<log::Field> fields{log::Field{"endpoint", log::str(url_for_display(endpoint))}};
  return in_span("query_https_source", std::move(fields),
                 query_source(std::move(endpoint), timeout, std::move(certificate_pin)));
}

asio::awaitable<HttpsSourceOutcome> query_additional_https(std::string endpoint, std::optional<std::string> certificate_pin,
                                                           std::chrono::nanoseconds timeout) {
  KLOG_EVENT(log::Level::Info, kValidationTarget, "Additional HTTPS query starting...", log::Field{"endpoint", log::str(url_for_display(endpoint))});
  // The deadline starts before the client exists, so the client's own request time-out (never
  // shorter) ends at or after it and is reported as this time-out, not as a failure.
  auto done = co_await run_with_deadline(query_https_source(endpoint, timeout, certificate_pin), timeout);
  // An empty result means the deadline ended the query first.
  if (!done) {
    KLOG_EVENT(log::Level::Warn, kValidationTarget, "Additional HTTPS timed out", log::Field{"endpoint", log::str(url_for_display(endpoint))});
    co_return QueryTimedOut{};
  }
  if (!*done) {
    KLOG_EVENT(log::Level::Warn, kValidationTarget, fmt::format("Additional HTTPS failed: {}", done->error().to_string()),
               log::Field{"endpoint", log::str(url_for_display(endpoint))});
    // The VerifyError itself becomes the outcome.
    co_return std::move(*done).error();
  }
  KLOG_EVENT(log::Level::Info, kValidationTarget, "Additional HTTPS complete", log::Field{"endpoint", log::str(url_for_display(endpoint))});
  co_return std::move(*done).value();
}

}  // namespace kavro::core
