#include "kavro/common/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "log_recorder.hpp"
#include "test_support.hpp"

namespace kavro::log {
namespace {

TEST(LogFilter, ParsesLevelsAndTargets) {
  std::vector<Directive> d;
  ASSERT_TRUE(parse_filter("debug", d));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].max_level, 4);
  ASSERT_TRUE(parse_filter("warn,kavro_keyring::software=trace", d));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].target, "kavro_keyring::software");
  EXPECT_EQ(d[1].max_level, 5);
  EXPECT_FALSE(parse_filter("loud", d) && d[0].target.empty());
  EXPECT_FALSE(parse_filter("a=shout", d));
  EXPECT_FALSE(parse_filter("", d));
}

TEST(LogDebugForm, QuotesAndEscapesText) {
  EXPECT_EQ(debug_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(debug_quote(std::string("\x1b", 1)), "\"\\u{1b}\"");
  const std::string path = "/tmp/x";
  EXPECT_EQ(debug_option(&path), "Some(\"/tmp/x\")");
  EXPECT_EQ(debug_option(nullptr), "None");
}

TEST(LogDebugForm, EscapesCharactersBeyondAsciiThatPrintNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xc2\x85" "b", R"("a\u{85}b")"},                 // next line, a C1 control
      {"\xc2\xa0", R"("\u{a0}")"},                      // no-break space
      {"\xc2\xad", R"("\u{ad}")"},                      // soft hyphen
      {"x\xe2\x80\x8by", R"("x\u{200b}y")"},            // zero-width space
      {"\xe2\x80\xa8", R"("\u{2028}")"},                // line separator
      {"\xef\xbb\xbf", R"("\u{feff}")"},                // byte order mark
      {"\xee\x80\x80", R"("\u{e000}")"},                // private use
      {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},           // language tag
      // Printable characters stay as they are, and so do bytes that are not UTF-8.
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x91", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x94\x91\""},
      {"\xff\xc2", "\"\xff\xc2\""},
      {"\xed\xa0\x80", "\"\xed\xa0\x80\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote(text), quoted) << quoted;
}

// The moment `t` as a line starts with it, through the C library's own calendar.
std::string utc_text(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(micros));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>((micros.time_since_epoch() % std::chrono::seconds(1)).count()));
  return text;
}

TEST(LogLine, StartsWithTheMomentItWasWrittenInUtcToTheMicrosecond) {
  test::LogRecorder recorder;  // lines without colours, on standard error
  test::TempDir dir;
  const auto file = dir.path() / "stderr.txt";
  std::string before, after;
  {
    test::ScopedFdToFile to_file(STDERR_FILENO, file);
    before = utc_text(std::chrono::system_clock::now());
    KLOG_INFO("kavro_common::log_test", "a line");
    after = utc_text(std::chrono::system_clock::now());
  }

  const std::string line = test::read_text(file);
  ASSERT_GE(line.size(), before.size() + 1) << line;
  const std::string stamp = line.substr(0, before.size());
  EXPECT_EQ(line[before.size()], ' ') << line;
  // Fixed width, so the texts order as the moments do.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

}  // namespace
}  // namespace kavro::log
