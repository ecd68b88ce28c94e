/*
 * Looks up the TXT record at "_kavro-verify.<host>" through the given resolver, joins its text and
 * parses it into a steward record, logging each stage. A failed lookup or empty joined text
 * becomes a DNS error. A parse error is passed on unchanged. The public entry point runs the query
 * inside a span tagged with the host.
 */
#include <fmt/format.h>

#include "kavro/common/log.hpp"
#include "kavro/core/dns/steward_lookup.hpp"
#include "kavro/core/span_executor.hpp"

namespace kavro::core::dns {

namespace {
constexpr std::string_view kTarget = "kavro_verify_core::dns";

// The resolver is held by reference across co_await, so the caller must keep it alive until this
// coroutine finishes.
asio::awaitable<Result<StewardRecord, VerifyError>> query_record(const TxtResolver& resolver, std::string host) {
  const std::string query_name = fmt::format("_kavro-verify.{}", host);
  KLOG_EVENT(log::Level::Debug, kTarget, "DNS: Querying TXT record...", log::Field{"query_name", log::display(query_name)},
             log::Field{"host", log::display(host)});
  auto answer = co_await resolver.lookup_txt(query_name);

  if (!answer) {
    KLOG_EVENT(log::Level::Warn, kTarget, "DNS: Lookup failed", log::Field{"query_name", log::display(query_name)},
               log::Field{"error", log::display(answer.error())});
    co_return make_err(VerifyError::dns_error(fmt::format("DNS lookup failed for {}: {}", query_name, answer.error())));
  }
  KLOG_EVENT(log::Level::Debug, kTarget, "DNS: Lookup succeeded", log::Field{"query_name", log::display(query_name)},
             log::Field{"record_count", log::num(answer->txt_records.size())});
  const std::string text = join_txt_record_text(*answer);
  // A lookup that succeeds but yields no text is reported as its own error, separate from a lookup
  // failure.
  if (text.empty()) {
    KLOG_EVENT(log::Level::Warn, kTarget, "DNS: Empty TXT record", log::Field{"query_name", log::display(query_name)});
    co_return make_err(VerifyError::dns_error(fmt::format("Empty TXT record at {}", query_name)));
  }
  KLOG_EVENT(log::Level::Debug, kTarget, "DNS: Parsing TXT record...", log::Field{"query_name", log::display(query_name)},
             log::Field{"txt_length", log::num(text.size())});
  KLOG_DEBUG(kTarget, "DNS TXT data: {}", text);
  auto record = parse_steward_txt_record(text);
  if (!record) co_return make_err(std::move(record).error());
  KLOG_EVENT(log::Level::Debug, kTarget, "DNS: TXT record parsed successfully", log::Field{"query_name", log::display(query_name)},
             log::Field{"version", log::display(record->version)}, log::Field{"revision", log::num(record->revision)});
  co_return std::move(record).value();
}

}  // namespace

asio::awaitable<Result<StewardRecord, VerifyError>> query_steward_record(const TxtResolver& resolver, std::string host) {
  std::vector<log::Field> fields{log::Field{"host", log::display(host)}};
  // The span field is built from host before host is moved into the query.
  return in_span("query_steward_record", std::move(fields), query_record(resolver, std::move(host)));
}

}  // namespace kavro::core::dns
