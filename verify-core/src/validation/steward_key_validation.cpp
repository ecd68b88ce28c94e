/*
 * Gathers the steward key from several sources at once and decides consensus among them. validate
 * runs three branches concurrently with the && awaitable operator: both DNS zones through one
 * multi-source query, the primary HTTPS endpoint, and one spawned task per additional HTTPS
 * endpoint. It resumes only after all three return. The outcomes are folded into a SourceKeys
 * value, holding a key or an error text per source, which goes to compute_consensus in EqualWeight
 * mode and to compute_https_authoritative_consensus in any other mode. validate_steward_key wraps
 * the whole run in a trace span.
 */
#include "kavro/core/validation/steward_key_validation.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "kavro/common/log.hpp"
#include "kavro/common/url_text.hpp"
#include "kavro/core/deadline.hpp"
#include "kavro/core/dns/spawned_task.hpp"
#include "kavro/core/dns/steward_lookup.hpp"
#include "kavro/core/span_executor.hpp"
#include "kavro/core/validation/steward_key_source.hpp"

namespace kavro::core {

namespace {

constexpr std::string_view kTarget = "kavro_verify_core::validation";

struct DnsBranch {
  dns::ZoneOutcome us;
  dns::ZoneOutcome eu;
};

// Gives an outcome for both zones even on timeout: when the deadline fires, each zone gets the
// same error string, so neither zone is left without a result.
asio::awaitable<DnsBranch> dns_branch(const ConsensusValidator& v) {
  KLOG_INFO(kTarget, "DNS query starting...");
  // The timeout is passed to the query itself and also bounds the whole branch through
  // run_with_deadline; done is empty only when that deadline fires.
  auto done = co_await run_with_deadline(dns::query_multiple_sources(v.dns_us_host, v.dns_eu_host, v.timeout), v.timeout);
  if (!done) {
    KLOG_WARN(kTarget, "DNS query timed out after {}", format_duration(v.timeout));
    co_return DnsBranch{std::string("DNS query timeout"), std::string("DNS query timeout")};
  }
  KLOG_EVENT(log::Level::Info, kTarget, "DNS query complete",
             log::Field{"dns_us_ok", log::num(std::holds_alternative<StewardRecord>(done->first))},
             log::Field{"dns_eu_ok", log::num(std::holds_alternative<StewardRecord>(done->second))});
  co_return DnsBranch{std::move(done->first), std::move(done->second)};
}

// Collapses three cases into one HttpsSourceOutcome: QueryTimedOut when the deadline fires, the
// VerifyError when the query fails, otherwise the response.
asio::awaitable<HttpsSourceOutcome> primary_branch(const ConsensusValidator& v) {
  KLOG_EVENT(log::Level::Info, kTarget, "HTTPS query starting...", log::Field{"endpoint", log::str(url_for_display(v.https_endpoint))});
  auto done = co_await run_with_deadline(query_https_source(v.https_endpoint, v.timeout, v.certificate_pin), v.timeout);
  if (!done) {
    KLOG_WARN(kTarget, "HTTPS query timed out after {}", format_duration(v.timeout));
    co_return QueryTimedOut{};
  }
  if (!*done) {
    KLOG_WARN(kTarget, "HTTPS query failed: {}", done->error().to_string());
    co_return std::move(*done).error();
  }
  KLOG_INFO(kTarget, "HTTPS query complete (success)");
  co_return std::move(*done).value();
}

asio::awaitable<std::vector<HttpsSourceOutcome>> additional_branch(const ConsensusValidator& v) {
  std::vector<HttpsSourceOutcome> outcomes;
  // With no endpoints configured the branch returns an empty vector and spawns nothing.
  if (v.additional_https_endpoints.empty()) co_return outcomes;
  // One task per endpoint, each with its own copies; joined in configured order.
  const auto ex = co_await asio::this_coro::executor;
  std::vector<JoinHandle<HttpsSourceOutcome>> handles;
  for (const std::string& endpoint : v.additional_https_endpoints) {
    // The lambda copies endpoint, pin and timeout, so a task never reads v. These calls get the
    // timeout as an argument instead of a run_with_deadline wrapper.
    handles.push_back(spawn_task<HttpsSourceOutcome>(
        ex, [endpoint, pin = v.certificate_pin, timeout = v.timeout]() { return query_additional_https(endpoint, pin, timeout); }));
  }
  for (auto& h : handles) {
    // A join failure becomes an HTTPS VerifyError, so each endpoint yields exactly one outcome and
    // the vector stays in configured order.
    auto end = co_await h.join();
    if (end) outcomes.push_back(std::move(end).value());
    else outcomes.push_back(VerifyError::https_error(std::move(end).error()));
  }
  co_return outcomes;
}

// Yields a key only for the StewardRecord alternative; zone_error covers the string alternative,
// so at most one of the two is set per zone.
std::optional<SourceKey> zone_key(const dns::ZoneOutcome& o) {
  if (const auto* r = std::get_if<StewardRecord>(&o)) return source_key_from_record(*r);
  return std::nullopt;
}

std::optional<std::string> zone_error(const dns::ZoneOutcome& o) {
  if (const auto* e = std::get_if<std::string>(&o)) return *e;
  return std::nullopt;
}

std::optional<SourceKey> https_key(const HttpsSourceOutcome& o) {
  if (const auto* r = std::get_if<StewardKeyResponse>(&o)) return source_key_from_response(*r);
  return std::nullopt;
}

asio::awaitable<ValidationResult> validate(const ConsensusValidator& v) {
  using namespace asio::experimental::awaitable_operators;
  KLOG_EVENT(log::Level::Info, kTarget, "Starting parallel DNS + HTTPS queries...", log::Field{"dns_us", log::str(v.dns_us_host)},
             log::Field{"dns_eu", log::str(v.dns_eu_host)}, log::Field{"https", log::str(v.https_endpoint)},
             log::Field{"timeout_secs", log::num(std::chrono::duration_cast<std::chrono::seconds>(v.timeout).count())});

  // The branches report timeouts and failures as values rather than by throwing, so the structured
  // binding receives all three results.
  auto [dns, primary, additional] = co_await (dns_branch(v) && primary_branch(v) && additional_branch(v));
  KLOG_INFO(kTarget, "All network queries complete, processing results...");

  SourceKeys keys;
  keys.dns_us = zone_key(dns.us);
  keys.dns_us_error = zone_error(dns.us);
  keys.dns_eu = zone_key(dns.eu);
  keys.dns_eu_error = zone_error(dns.eu);
  keys.https = https_key(primary);
  // A StewardKeyResponse leaves https_error empty; a VerifyError or a timeout leaves keys.https
  // empty and sets the error text instead.
  if (const auto* e = std::get_if<VerifyError>(&primary)) keys.https_error = e->to_string();
  if (std::holds_alternative<QueryTimedOut>(primary)) keys.https_error = "HTTPS query timeout";
  std::size_t additional_ok = 0;
  for (const auto& o : additional) {
    // Pushes one optional per additional endpoint, nullopt for a failure, so positions match the
    // configured list; the error texts of these endpoints are not kept.
    keys.additional.push_back(https_key(o));
    if (keys.additional.back()) ++additional_ok;
  }

  // Checked first so the fields, including the copied error strings, are only built when Debug
  // output for this target is on.
  if (log::enabled(log::Level::Debug, kTarget)) {
    // Turns an optional string into a pointer or nullptr, the form that debug_option takes.
    auto opt = [](const std::optional<std::string>& s) { return log::display(log::debug_option(s ? &*s : nullptr)); };
    log::emit(log::Level::Debug, kTarget, "Source availability",
              {log::Field{"dns_us_ok", log::num(keys.dns_us.has_value())}, log::Field{"dns_eu_ok", log::num(keys.dns_eu.has_value())},
               log::Field{"https_ok", log::num(keys.https.has_value())}, log::Field{"additional_https_ok", log::num(additional_ok)},
               log::Field{"dns_us_error", opt(keys.dns_us_error)}, log::Field{"dns_eu_error", opt(keys.dns_eu_error)},
               log::Field{"https_error", opt(keys.https_error)},
               log::Field{"trust_model", log::display(consensus_mode_name(v.consensus_mode))}});
  }
  // Only EqualWeight uses plain consensus; every other mode takes the HTTPS-authoritative rule.
  if (v.consensus_mode == ConsensusMode::EqualWeight) co_return compute_consensus(keys);
  co_return compute_https_authoritative_consensus(keys);
}

}  // namespace

asio::awaitable<ValidationResult> validate_steward_key(const ConsensusValidator& v) {
  // validate takes v by reference and the coroutine frame keeps that reference, so v must outlive
  // the awaited result.
  return in_span("validate_steward_key", {}, validate(v));
}

}  // namespace kavro::core
