// The lookup matrix's rows and the human-readable durations of the time-out warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro/core/dns/spawned_task.hpp"
#include "kavro/core/dns/steward_lookup.hpp"

namespace kavro::core::dns {
namespace {

// Checks the text table that dns_matrix_lines draws from two sources' lookup results, and the
// strings format_duration gives for time-out warnings. rec builds a StewardRecord with only its
// revision and timestamp varied. Each SourceEnds holds the approaches that succeeded and those
// that failed, and the table lists US rows before EU rows.
StewardRecord rec(std::uint64_t rev, std::int64_t ts) { return StewardRecord{"kavro2", {}, {}, rev, ts}; }

// Within each source, successes come first and failures keep their insertion order. Revision is
// right-aligned in 8 columns, and a wider number widens its row. Details keeps its first 16
// characters, counted as characters, so the umlaut counts as one.
TEST(DnsMatrix, WritesSuccessRowsBeforeFailureRowsPerSource) {
  SourceEnds us;
  us.failures.push_back({"doh-native", "DNS error: DNS lookup failed for _kavro-verify.us.test: x"});
  us.successes.push_back({"doh-bundled", rec(7, 1700000000)});
  us.failures.push_back({"task", "panic: boom"});
  SourceEnds eu;
  eu.successes.push_back({"json-api", rec(123456789012, -5)});
  eu.failures.push_back({"doh-native", "\u00fcber-lange Fehlermeldung mit Umlauten"});

  // The heading keeps its 3 × 2 = 6 counts even though only five rows follow.
  const std::vector<std::string> expected = {
      "┌─────────────────────────────────────────────────────────────────┐",
      "│ DNS Resolution Matrix (3 approaches × 2 sources = 6 queries)   │",
      "├──────────┬─────────────┬────────┬──────────┬──────────────────┤",
      "│ Source   │ Approach    │ Status │ Revision │ Details          │",
      "├──────────┼─────────────┼────────┼──────────┼──────────────────┤",
      "│ US       │ doh-bundled │ OK     │        7 │ ts=1700000000    │",
      "│ US       │ doh-native  │ FAIL   │        - │ DNS error: DNS l │",
      "│ US       │ task        │ FAIL   │        - │ panic: boom      │",
      "│ EU       │ json-api    │ OK     │ 123456789012 │ ts=-5            │",
      "│ EU       │ doh-native  │ FAIL   │        - │ \u00fcber-lange Fehle │",
      "└──────────┴─────────────┴────────┴──────────┴──────────────────┘",
  };
  EXPECT_EQ(dns_matrix_lines(us, eu), expected);
}

TEST(DnsMatrix, KeepsItsFrameWhenNothingSucceeded) {
  SourceEnds us, eu;
  for (const char* a : {"doh-native", "doh-bundled", "json-api"}) {
    us.failures.push_back({a, "DNS error: x"});
    eu.failures.push_back({a, "DNS error: y"});
  }
  const auto lines = dns_matrix_lines(us, eu);
  // Five frame and heading lines, six rows and the bottom edge make 12 lines, so the rows sit at
  // indices 5 to 10.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[5], "│ US       │ doh-native  │ FAIL   │        - │ DNS error: x     │");
  EXPECT_EQ(lines[10], "│ EU       │ json-api    │ FAIL   │        - │ DNS error: y     │");
}

// Whole seconds print bare, and fractions keep every digit down to nanoseconds. Below one second
// the unit steps down to ms, µs and ns, and zero prints as 0ns.
TEST(FormatDuration, UsesTheShortestWholeUnit) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(seconds(10)), "10s");
  EXPECT_EQ(format_duration(milliseconds(2500)), "2.5s");
  EXPECT_EQ(format_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_duration(nanoseconds(1'000'000'001)), "1.000000001s");
  EXPECT_EQ(format_duration(milliseconds(250)), "250ms");
  EXPECT_EQ(format_duration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(format_duration(microseconds(7)), "7\u00b5s");
  EXPECT_EQ(format_duration(nanoseconds(12)), "12ns");
  EXPECT_EQ(format_duration(nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace kavro::core::dns
