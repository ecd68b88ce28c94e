#include "kavro/common/log.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kavro::log
