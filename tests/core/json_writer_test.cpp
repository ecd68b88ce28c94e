// The writer: member order, escaping, optional members, number layouts, pretty form, round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavro/core/json/json.hpp"

namespace kavro::core::json {
namespace {

struct Signature {
  std::string classical;
  std::string key_id;
};
// The first argument to record is the name used in error texts. The field list fixes the order in
// which members are written, whatever order they arrive in.
constexpr auto json_fields(tag<Signature>) {
  return record("ManifestSignature", field<&Signature::classical>("classical"), field<&Signature::key_id>("key_id"));
}

struct Entry {
  std::string name;
  std::uint64_t offset = 0;
  std::string first_bytes;
};
constexpr auto json_fields(tag<Entry>) {
  // With defaulted, a missing first_bytes is accepted on reading. With omit_empty, an empty string
  // is left out on writing, as entry "b" in the next test shows.
  return record("FunctionEntry", field<&Entry::name>("name"), field<&Entry::offset>("offset"),
                field<&Entry::first_bytes>("first_bytes", defaulted | omit_empty));
}

struct Cache {
  std::string version;
  std::map<std::string, Entry> functions;
  std::optional<Signature> signature;     // written as null when absent
  std::optional<std::string> ek_cert;     // left out when absent
  std::int64_t cached_at = 0;
  std::vector<std::string> tags;
  double score = 0;
};
constexpr auto json_fields(tag<Cache>) {
  return record("Cache", field<&Cache::version>("version"), field<&Cache::functions>("functions"),
                field<&Cache::signature>("signature"), field<&Cache::ek_cert>("ek_cert", omit_empty),
                field<&Cache::cached_at>("cached_at", defaulted), field<&Cache::tags>("tags", defaulted),
                field<&Cache::score>("score", defaulted));
}

TEST(JsonWriter, EscapesTextsAsTheSystemWritesThem) {
  static constexpr char kText[] = "q\" b\\ \b\f\n\r\t \x01\x1f\x7f / \xc3\xa9 \0.";
  const std::string in(kText, sizeof kText - 1);
  EXPECT_EQ(to_json(in), "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / \xc3\xa9 \\u0000.\"");
  auto back = from_json<std::string>(to_json(in));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, in);
}

TEST(JsonWriter, MembersInDeclaredOrderWithNullsAndOmissions) {
  Cache c;
  c.version = "1.0";
  // Inserted "b" before "a", yet the map writes "a" first. The offset on "a" is the largest u64
  // and is written exactly.
  c.functions["b"] = Entry{"fb", 16, ""};
  c.functions["a"] = Entry{"fa", 18446744073709551615u, "55aa"};
  c.cached_at = -5;
  // Members marked defaulted are still written with their zero values (tags [], score 0.0). Only
  // ek_cert, which is omit_empty and absent, is dropped.
  EXPECT_EQ(to_json(c),
            R"({"version":"1.0","functions":{"a":{"name":"fa","offset":18446744073709551615,"first_bytes":"55aa"},)"
            R"("b":{"name":"fb","offset":16}},"signature":null,"cached_at":-5,"tags":[],"score":0.0})");
  c.signature = Signature{"sig", "k"};
  c.ek_cert = "";
  c.tags = {"x", "y"};
  c.score = 1.0;
  EXPECT_EQ(to_json(c),
            R"({"version":"1.0","functions":{"a":{"name":"fa","offset":18446744073709551615,"first_bytes":"55aa"},)"
            R"("b":{"name":"fb","offset":16}},"signature":{"classical":"sig","key_id":"k"},"ek_cert":"",)"
            R"("cached_at":-5,"tags":["x","y"],"score":1.0})");
}

TEST(JsonWriter, PrettyLayout) {
  Cache c;
  c.version = "1";
  c.functions["f"] = Entry{"f", 1, ""};
  // Members are indented two spaces per level with ": " after each key, and there is no trailing
  // newline after the closing brace.
  EXPECT_EQ(to_json_pretty(c),
            "{\n"
            "  \"version\": \"1\",\n"
            "  \"functions\": {\n"
            "    \"f\": {\n"
            "      \"name\": \"f\",\n"
            "      \"offset\": 1\n"
            "    }\n"
            "  },\n"
            "  \"signature\": null,\n"
            "  \"cached_at\": 0,\n"
            "  \"tags\": [],\n"
            "  \"score\": 0.0\n"
            "}");
  // Empty containers stay on one line even in the pretty form.
  EXPECT_EQ(to_json_pretty(std::map<std::string, std::string>{}), "{}");
  EXPECT_EQ(to_json_pretty(std::vector<int>{1, 2}), "[\n  1,\n  2\n]");
  // Re-indented text reads back to the same record.
  auto back = from_json<Cache>(to_json_pretty(c));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(to_json(*back), to_json(c));
}

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  struct Case {
    double v;
    const char* plain;
    const char* plus;
  };
  // Integral values keep a ".0". The plain form switches to an exponent below 1e-5 and from 1e16
  // upward; FloatFormat{true} only adds '+' to positive exponents.
  const Case cases[] = {
      {1.0, "1.0", "1.0"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {100.0, "100.0", "100.0"},
      {1.5, "1.5", "1.5"},
      {-2.25, "-2.25", "-2.25"},
      {0.00025, "0.00025", "0.00025"},
      {1e-5, "0.00001", "0.00001"},
      {1e-6, "1e-6", "1e-6"},
      {2.5e-7, "2.5e-7", "2.5e-7"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e16, "1e16", "1e+16"},
      {1.2345e20, "1.2345e20", "1.2345e+20"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
  };
  // Each plain text is also parsed back and must equal the original double exactly, -0.0 included.
  for (const auto& c : cases) {
    std::string a, b;
    append_double(a, c.v);
    append_double(b, c.v, FloatFormat{true});
    EXPECT_EQ(a, c.plain);
    EXPECT_EQ(b, c.plus);
    auto back = from_json<double>(a);
    ASSERT_TRUE(back.ok()) << a;
    EXPECT_EQ(*back, c.v) << a;
  }
  // NaN and infinity have no JSON number form and are written as null.
  EXPECT_EQ(to_json(std::vector<double>{NAN, INFINITY}), "[null,null]");
}

TEST(JsonWriter, RoundTripGivesIdenticalBytes) {
  // Keys arriving out of order, escapes, defaults taken on input: the second write equals the first.
  const std::string input = R"( {"tags":["\u00e9","\/"],"functions":{"z":["z",1],"\u0041":{"offset":2,"name":"A",
      "first_bytes":""}},"version":"v\n","cached_at":-9223372036854775808,"unknown":{"x":[1,2]},
      "score":1e2,"signature":["s","k"]} )";
  auto first = from_json<Cache>(input);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  const std::string once = to_json(*first);
  // "A" sorts before "z", the empty first_bytes is dropped, é is written as raw UTF-8, 1e2 becomes
  // 100.0, and the minimum int64 survives.
  EXPECT_EQ(once,
            R"({"version":"v\n","functions":{"A":{"name":"A","offset":2},"z":{"name":"z","offset":1}},)"
            R"("signature":{"classical":"s","key_id":"k"},"cached_at":-9223372036854775808,"tags":["é","/"],)"
            R"("score":100.0})");
  auto second = from_json<Cache>(once);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(to_json(*second), once);
  auto third = from_json<Cache>(to_json_pretty(*second));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(to_json(*third), once);
}

// Writer appends straight into out and inserts commas and colons itself. raw copies its text
// verbatim, as "1.0e+2" shows.
TEST(JsonWriter, HandWrittenLayouts) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.raw("1.0e+2");
  w.key("b");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.u64(0);
  w.i64(-1);
  w.boolean(false);
  w.null();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"a":1.0e+2,"b":[{},0,-1,false,null]})");
}

}  // namespace
}  // namespace kavro::core::json

namespace kavro::core::json {
namespace {

// The example of json.hpp, as written there.
struct Signature2 {
  std::string classical;
  std::string key_id;
};
constexpr auto json_fields(tag<Signature2>) {
  return record("Signature", field<&Signature2::classical>("classical"), field<&Signature2::key_id>("key_id"));
}
struct Entry2 {
  std::string name;
  std::uint64_t offset = 0;
  std::optional<std::string> note;
  std::string first_bytes;
  std::optional<Signature2> signature;
  std::vector<std::string> tags;
  std::map<std::string, std::string> files;
};
constexpr auto json_fields(tag<Entry2>) {
  return record("Entry", field<&Entry2::name>("name"), field<&Entry2::offset>("offset", defaulted),
                field<&Entry2::note>("note"), field<&Entry2::first_bytes>("first_bytes", defaulted | omit_empty),
                field<&Entry2::signature>("signature", defaulted), field<&Entry2::tags>("tags", defaulted),
                field<&Entry2::files>("files", defaulted));
}

TEST(JsonHeaderExample, BehavesAsDocumented) {
  EXPECT_TRUE(from_json<Entry2>(R"({"name":"a"})").ok());
  EXPECT_TRUE(from_json<Entry2>(R"(["a",0,null])").ok());
  EXPECT_TRUE(from_json<Entry2>(R"(["a"])").ok());
  // Error texts end with the position where reading stopped.
  EXPECT_EQ(from_json<Entry2>("{}").error().to_string(), "missing field `name` at line 1 column 2");
  EXPECT_EQ(from_json<Entry2>("\"x\"").error().to_string(),
            "invalid type: string \"x\", expected struct Entry at line 1 column 3");
  // The expected count covers all 7 declared fields, even though fewer are accepted.
  EXPECT_EQ(from_json<Entry2>("[]").error().to_string(),
            "invalid length 0, expected struct Entry with 7 elements at line 1 column 2");
  // Every member is written except first_bytes, whose omit_empty drops the empty default.
  EXPECT_EQ(to_json(*from_json<Entry2>(R"({"name":"a"})")),
            R"({"name":"a","offset":0,"note":null,"signature":null,"tags":[],"files":{}})");
}

}  // namespace
}  // namespace kavro::core::json

namespace kavro::core::json {
namespace {

TEST(PlainDoubles, NeverUseAnExponent) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1e16, "10000000000000000.0"}, {2.5e-7, "0.00000025"}, {-1.5, "-1.5"},     {4096.0, "4096.0"},
      {0.1, "0.1"},                  {-0.0, "-0.0"},         {123.456, "123.456"}, {1.8446744073709552e19, "18446744073709552000.0"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_double_plain(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace kavro::core::json
