#include "kavro/common/path_text.hpp"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain/ascii.py", "plain/ascii.py"},
      {"caf\xC3\xA9.py", "caf\xC3\xA9.py"},           // valid two-byte character kept
      {"caf\xE9.py", "caf" + r + ".py"},               // Latin-1 byte
      {"\xE2\x82", r},                                 // truncated three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xED\xA0\x80", r + r + r},                     // surrogate: the lead byte cannot start it
      {"\xF0\x9F\x98", r},                             // truncated four-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},                             // overlong form
      {"\xFF\xFE", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(LossyUtf8, QuotedPathEscapesControlCharacters) {
  EXPECT_EQ(quoted_path("/a b/\"c\"\n"), "\"/a b/\\\"c\\\"\\n\"");
}

}  // namespace
}  // namespace kavro
