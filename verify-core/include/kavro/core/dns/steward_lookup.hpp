// Looking up the steward TXT record of one registry zone: through a DNS-over-HTTPS resolver,
// through the public DNS JSON services, and by every approach for both zones at once.
#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kavro/common/result.hpp"
#include "kavro/core/dns/doh_resolver.hpp"
#include "kavro/core/dns/steward_record.hpp"
#include "kavro/core/error.hpp"

namespace kavro::core::dns {

// TXT lookup of "_kavro-verify.{host}" through `resolver`, the character-strings of all TXT
// records joined, then parse_steward_txt_record.
asio::awaitable<Result<StewardRecord, VerifyError>> query_steward_record(const TxtResolver& resolver, std::string host);

// The DNS JSON race: both services asked at once, the first answer decides; a failed first answer
// is followed by exactly one request to the Cloudflare-style service. Returns the TXT texts.
asio::awaitable<Result<std::vector<std::string>, VerifyError>> query_dns_json_api(std::string name,
                                                                                   std::chrono::nanoseconds timeout);

// What one lookup task yields: the host it was given, its approach label and its outcome.
struct SourceTaskEnd {
  std::string host;
  std::string approach;
  Result<StewardRecord, VerifyError> outcome;
};

asio::awaitable<SourceTaskEnd> json_api_source_task(std::string name, std::string host, std::chrono::nanoseconds timeout);

// One zone's outcome: its record, or an error text.
using ZoneOutcome = std::variant<StewardRecord, std::string>;

// The US and EU zones, each by "doh-native", "doh-bundled" and "json-api" at once; per query
// min(timeout, 8 s), the whole lookup at most 10 s.
asio::awaitable<std::pair<ZoneOutcome, ZoneOutcome>> query_multiple_sources(std::string us_host, std::string eu_host,
                                                                            std::chrono::nanoseconds timeout);

// The matrix lines of a finished lookup (exposed for tests).
struct ApproachSuccess {
  std::string approach;
  StewardRecord record;
};
struct ApproachFailure {
  std::string approach;
  std::string text;
};
struct SourceEnds {
  std::vector<ApproachSuccess> successes;
  std::vector<ApproachFailure> failures;
};
std::vector<std::string> dns_matrix_lines(const SourceEnds& us, const SourceEnds& eu);

}  // namespace kavro::core::dns
