/*
 * Runs six steward TXT lookups at once, for a US and an EU host, each through three approaches:
 * DoH with a native-certificate resolver, DoH with a bundled-certificate resolver, and a JSON API
 * source. Each task's ending is sorted into per-source successes and failures. At debug level a
 * box-drawn matrix of those endings is logged, and the successful revisions are checked against
 * each other. One outcome per source is returned: the first success in join order, or an error
 * string. query_multiple_sources wraps query_sources in a span, and query_sources caps each
 * query's timeout and puts a fixed deadline on the whole matrix.
 */
#include <fmt/format.h>

#include "kavro/common/log.hpp"
#include "kavro/core/span_executor.hpp"
#include "kavro/core/deadline.hpp"
#include "kavro/core/dns/spawned_task.hpp"
#include "kavro/core/dns/steward_lookup.hpp"

namespace kavro::core::dns {

namespace {

constexpr std::string_view kTarget = "kavro_verify_core::dns";
// Upper bound on each single query; a smaller caller timeout is used as given.
constexpr auto kPerQueryCap = std::chrono::seconds(8);
// Deadline for all six queries together, applied whatever timeout the caller passes.
constexpr auto kWholeLookup = std::chrono::seconds(10);

// Widths count characters (code points), not bytes.
std::size_t char_count(std::string_view s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a three-byte
  // box-drawing character counts once.
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

// Returns the bytes before the start of code point number count+1, so a multibyte character is
// never split: "abcd" with count 2 gives "ab", and any string with at most count code points comes
// back whole.
std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (seen == count) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

// Pads to a width in code points so that the box columns line up; text already at or over the
// width is returned unchanged, not truncated.
std::string pad_right(std::string s, std::size_t width) {
  const std::size_t n = char_count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string pad_left(std::string s, std::size_t width) {
  const std::size_t n = char_count(s);
  if (n < width) s.insert(0, width - n, ' ');
  return s;
}

// Writes the successes first and then the failures. A failure row shows only the first 16 code
// points of its error text, so the row keeps the width of the Details column.
void append_rows(std::vector<std::string>& lines, const char* label, const SourceEnds& ends) {
  const std::string head = fmt::format("\u2502 {}       \u2502 ", label);
  for (const auto& s : ends.successes) {
    lines.push_back(head + pad_right(s.approach, 11) + " \u2502 OK     \u2502 " + pad_left(std::to_string(s.record.revision), 8) +
                    " \u2502 ts=" + pad_right(std::to_string(s.record.timestamp), 13) + " \u2502");
  }
  for (const auto& f : ends.failures) {
    lines.push_back(head + pad_right(f.approach, 11) + " \u2502 FAIL   \u2502        - \u2502 " + pad_right(first_chars(f.text, 16), 16) +
                    " \u2502");
  }
}

// There are three cases: the task itself failed, so no approach is known and the row is labelled
// "task"; the query succeeded and its record is kept; or the query failed and its error is kept as
// text.
void sort_end(SourceEnds& ends, TaskEnd<SourceTaskEnd> end) {
  if (!end) {
    ends.failures.push_back({"task", std::move(end).error()});
  } else if (end->outcome) {
    ends.successes.push_back({end->approach, std::move(end->outcome).value()});
  } else {
    ends.failures.push_back({end->approach, end->outcome.error().to_string()});
  }
}

// Compares each success with the first one, where US entries come before EU ones, in join order.
// Each mismatch logs its own warning, and the agreement line is logged only when nothing differed.
// With fewer than two successes nothing is logged.
void cross_check(const SourceEnds& us, const SourceEnds& eu) {
  struct Entry {
    const char* source;
    const ApproachSuccess* success;
  };
  // Holds pointers into the success vectors, which stay valid because us and eu are only read
  // here.
  std::vector<Entry> all;
  for (const auto& s : us.successes) all.push_back({"US", &s});
  for (const auto& s : eu.successes) all.push_back({"EU", &s});
  if (all.size() < 2) return;
  const Entry& first = all.front();
  const std::uint64_t rev = first.success->record.revision;
  bool differed = false;
  for (std::size_t i = 1; i < all.size(); ++i) {
    const Entry& e = all[i];
    if (e.success->record.revision == rev) continue;
    differed = true;
    KLOG_EVENT(log::Level::Warn, kTarget,
               fmt::format("DNS DISAGREEMENT: {}/{} rev={} vs {}/{} rev={}", first.source, first.success->approach, rev, e.source,
                           e.success->approach, e.success->record.revision),
               log::Field{"first_source", log::str(first.source)}, log::Field{"first_approach", log::str(first.success->approach)},
               log::Field{"first_rev", log::num(rev)}, log::Field{"this_source", log::str(e.source)},
               log::Field{"this_approach", log::str(e.success->approach)},
               log::Field{"this_rev", log::num(e.success->record.revision)});
  }
  if (!differed) {
    KLOG_EVENT(log::Level::Info, kTarget, fmt::format("DNS cross-check: {} sources agree on rev={}", all.size(), rev),
               log::Field{"success_count", log::num(all.size())}, log::Field{"revision", log::num(rev)});
  }
}

// Takes the first success in the order sort_end received them (native, bundled, JSON) without
// regard to the cross-check. It moves the record out, so it has to run after the matrix and the
// cross-check have read it.
ZoneOutcome select(SourceEnds& ends, const char* label) {
  if (ends.successes.empty()) return fmt::format("No DNS approaches succeeded for {}", label);
  return std::move(ends.successes.front().record);
}

// The resolver and host are taken by value so they live in this coroutine's frame for the whole
// query. query_steward_record adds the "_kavro-verify." prefix itself, so the bare host is passed.
asio::awaitable<SourceTaskEnd> doh_task(DohResolver resolver, std::string host, const char* approach) {
  auto outcome = co_await query_steward_record(resolver.resolver, host);
  co_return SourceTaskEnd{std::move(host), approach, std::move(outcome)};
}

asio::awaitable<std::pair<ZoneOutcome, ZoneOutcome>> run_dns_matrix(std::string us_host, std::string eu_host,
                                                                    std::chrono::nanoseconds per_query) {
  // Both resolvers are built, one after the other, before any query starts, and each gets the
  // per-query timeout.
  DohResolver native = co_await create_doh_resolver_native(per_query);
  DohResolver bundled = co_await create_doh_resolver_bundled(per_query);
  const std::string us_name = "_kavro-verify." + us_host;
  const std::string eu_name = "_kavro-verify." + eu_host;
  // All six tasks run on the executor of this coroutine.
  const auto ex = co_await asio::this_coro::executor;

  // Every task gets its own copies (resolver clones share connections and cache).
  auto doh = [&](const DohResolver& r, const std::string& host, const char* approach) {
    // Only ex and per_query are captured by reference in the outer lambdas; both outlive every
    // join below.
    return spawn_task<SourceTaskEnd>(ex, [r, host, approach]() { return doh_task(r, host, approach); });
  };
  auto json = [&](const std::string& name, const std::string& host) {
    return spawn_task<SourceTaskEnd>(ex, [name, host, per_query]() { return json_api_source_task(name, host, per_query); });
  };
  KLOG_DEBUG(kTarget, "DoH native-certs: validator created successfully");
  auto us_native = doh(native, us_host, "doh-native");
  auto eu_native = doh(native, eu_host, "doh-native");
  KLOG_DEBUG(kTarget, "DoH bundled-certs: validator created successfully");
  auto us_bundled = doh(bundled, us_host, "doh-bundled");
  auto eu_bundled = doh(bundled, eu_host, "doh-bundled");
  auto us_json = json(us_name, us_host);
  auto eu_json = json(eu_name, eu_host);
  // The counts are fixed: three approaches for each of the two sources.
  KLOG_EVENT(log::Level::Debug, kTarget, fmt::format("Launched {} parallel DNS queries", 6), log::Field{"us_queries", log::num(3)},
             log::Field{"eu_queries", log::num(3)});

  // All six tasks are already running, so the join order does not change timing. It only fixes the
  // order of the entries, which in turn decides which success select returns and which one
  // cross_check compares against.
  SourceEnds us, eu;
  sort_end(us, co_await us_native.join());
  sort_end(us, co_await us_bundled.join());
  sort_end(us, co_await us_json.join());
  sort_end(eu, co_await eu_native.join());
  sort_end(eu, co_await eu_bundled.join());
  sort_end(eu, co_await eu_json.join());

  // The matrix strings are built only when debug output for this target is on.
  if (log::enabled(log::Level::Debug, kTarget))
    for (auto& line : dns_matrix_lines(us, eu)) log::emit(log::Level::Debug, kTarget, std::move(line));
  cross_check(us, eu);
  const std::size_t us_total = us.successes.size() + us.failures.size();
  const std::size_t eu_total = eu.successes.size() + eu.failures.size();
  // This counts only successes. Each per-source total also includes that source's failures,
  // normally three entries per source.
  const std::size_t total = us.successes.size() + eu.successes.size();
  KLOG_EVENT(log::Level::Info, kTarget,
             fmt::format("DNS resolution complete: {}/{} US, {}/{} EU ({} total successes)", us.successes.size(), us_total,
                         eu.successes.size(), eu_total, total),
             log::Field{"us_success", log::num(us.successes.size())}, log::Field{"us_failed", log::num(us.failures.size())},
             log::Field{"eu_success", log::num(eu.successes.size())}, log::Field{"eu_failed", log::num(eu.failures.size())},
             log::Field{"total_success", log::num(total)});
  co_return std::pair<ZoneOutcome, ZoneOutcome>{select(us, "US"), select(eu, "EU")};
}

}  // namespace

std::vector<std::string> dns_matrix_lines(const SourceEnds& us, const SourceEnds& eu) {
  // The column widths here match the pad widths used in append_rows (11, 8, 13 and 16).
  std::vector<std::string> lines = {
      "┌─────────────────────────────────────────────────────────────────┐",
      "│ DNS Resolution Matrix (3 approaches × 2 sources = 6 queries)   │",
      "├──────────┬─────────────┬────────┬──────────┬──────────────────┤",
      "│ Source   │ Approach    │ Status │ Revision │ Details          │",
      "├──────────┼─────────────┼────────┼──────────┼──────────────────┤",
  };
  append_rows(lines, "US", us);
  append_rows(lines, "EU", eu);
  lines.push_back("└──────────┴─────────────┴────────┴──────────┴──────────────────┘");
  return lines;
}

namespace {

asio::awaitable<std::pair<ZoneOutcome, ZoneOutcome>> query_sources(std::string us_host, std::string eu_host,
                                                                   std::chrono::nanoseconds timeout) {
  // Takes the smaller of the caller's timeout and the cap: 30 s becomes 8 s, while 5 s stays 5 s.
  const std::chrono::nanoseconds per_query = timeout <= kPerQueryCap ? timeout : std::chrono::nanoseconds(kPerQueryCap);
  KLOG_EVENT(log::Level::Debug, kTarget, "Starting parallel DNS resolution (3 approaches \u00d7 2 sources)",
             log::Field{"us_host", log::str(us_host)}, log::Field{"eu_host", log::str(eu_host)},
             log::Field{"per_query_timeout_ms",
                        log::num(std::chrono::duration_cast<std::chrono::milliseconds>(per_query).count())},
             log::Field{"total_timeout_ms", log::num(10000)});
  // If the whole matrix does not finish within ten seconds, the result is empty and both sources
  // fail together.
  auto result = co_await run_with_deadline(run_dns_matrix(us_host, eu_host, per_query), kWholeLookup);
  if (result) co_return std::move(*result);
  KLOG_EVENT(log::Level::Error, kTarget, "DNS resolution timed out after 10 seconds", log::Field{"us_host", log::str(us_host)},
             log::Field{"eu_host", log::str(eu_host)});
  // The same timeout message becomes the outcome for both sources.
  co_return std::pair<ZoneOutcome, ZoneOutcome>{std::string("Total timeout (10s) exceeded"),
                                                std::string("Total timeout (10s) exceeded")};
}

}  // namespace

asio::awaitable<std::pair<ZoneOutcome, ZoneOutcome>> query_multiple_sources(std::string us_host, std::string eu_host,
                                                                            std::chrono::nanoseconds timeout) {
  // The log fields are built from the hosts before the hosts are moved into query_sources. The
  // function returns the span-wrapped awaitable rather than awaiting it.
  std::vector<log::Field> fields{log::Field{"us_host", log::str(us_host)}, log::Field{"eu_host", log::str(eu_host)}};
  return in_span("query_multiple_sources", std::move(fields),
                 query_sources(std::move(us_host), std::move(eu_host), timeout));
}

}  // namespace kavro::core::dns
