// The strict reader: every message kind with the exact position where the reader stopped.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavro/common/hex.hpp"
#include "kavro/core/json/json.hpp"

namespace kavro::core::json {
namespace {

// Records shaped like the system's own, one per reading rule.
struct Nonce {
  std::string nonce;
  std::string expires_at;
};
// The order of the field entries fixes the array form, so ["n","t"] sets nonce then expires_at,
// and the record name is what messages quote as "struct AppAttestNonce".
constexpr auto json_fields(tag<Nonce>) {
  return record("AppAttestNonce", field<&Nonce::nonce>("nonce"), field<&Nonce::expires_at>("expires_at"));
}

struct Metadata {  // every member defaulted: no array description
  std::uint64_t exec = 0;
  std::uint64_t text = 0;
};
// Because both members are defaulted, "[]" reads as zeros. "[1,2,3]" fails with trailing
// characters at the third element rather than with a length message.
constexpr auto json_fields(tag<Metadata>) {
  return record("ManifestMetadata", field<&Metadata::exec>("exec", defaulted),
                field<&Metadata::text>("text", defaulted));
}

struct Verdict {  // one required member, optional ones that may be cut off the array
  bool verified = false;
  std::optional<std::string> error;
  std::optional<Metadata> metadata;
};
// "[true]" reads with both optionals left empty. A length failure still counts all three
// positions, as in "with 3 elements".
constexpr auto json_fields(tag<Verdict>) {
  return record("Verdict", field<&Verdict::verified>("verified"), field<&Verdict::error>("error", defaulted),
                field<&Verdict::metadata>("metadata", defaulted));
}

struct Manifest {
  std::string version;
  std::map<std::string, std::string> binaries;
  std::optional<Nonce> nonce;  // may be absent or null, and an array may end before it
  Metadata metadata;
  std::vector<std::uint8_t> challenge;
};
// nonce is optional but not marked defaulted, yet it may still be left out. The array form has
// five positions in declaration order, and challenge is read from a JSON array of integers, each
// in 0..255.
constexpr auto json_fields(tag<Manifest>) {
  return record("Manifest", field<&Manifest::version>("version"), field<&Manifest::binaries>("binaries"),
                field<&Manifest::nonce>("nonce"), field<&Manifest::metadata>("metadata", defaulted),
                field<&Manifest::challenge>("challenge", defaulted));
}

struct Sources {  // its array form holds every position, the optional one as null
  bool reachable = false;
  std::optional<std::string> error;
};
constexpr auto json_fields(tag<Sources>) {
  // With the optional positions kept, "[true]" is a length error while "[true,null]" reads;
  // without this call an array could stop after reachable.
  return record("SourceCheckResult", field<&Sources::reachable>("reachable"), field<&Sources::error>("error"))
      .keeping_optional_positions();
}

struct Identity {  // only optional members: no array description
  std::optional<std::string> app_id;
  std::optional<std::string> team_id;
};
constexpr auto json_fields(tag<Identity>) {
  // Both members are optional, so an empty object or "[]" reads.
  return record("AppIdentity", field<&Identity::app_id>("app_id"), field<&Identity::team_id>("team_id"));
}

struct Numbers {
  std::uint64_t u64 = 0;
  std::uint32_t u32 = 0;
  std::uint8_t u8 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};
constexpr auto json_fields(tag<Numbers>) {
  // Every member is defaulted so that each case can name only the member under test.
  return record("Numbers", field<&Numbers::u64>("u64", defaulted), field<&Numbers::u32>("u32", defaulted),
                field<&Numbers::u8>("u8", defaulted), field<&Numbers::i64>("i64", defaulted),
                field<&Numbers::f64>("f64", defaulted));
}

enum class Hardware { TpmDiscrete, TpmFirmware, SoftwareOnly };
// Names are matched exactly, so "tpmfirmware" is rejected. An unknown name's message lists the
// names in this table's order, and enum_name maps a value back to its name.
constexpr auto json_enum(tag<Hardware>) {
  return std::to_array<EnumName<Hardware>>({{"TpmDiscrete", Hardware::TpmDiscrete},
                                            {"TpmFirmware", Hardware::TpmFirmware},
                                            {"SoftwareOnly", Hardware::SoftwareOnly}});
}

// An enumeration whose last variant carries a text, read as the build primitive is.
struct Primitive {
  std::size_t index = 0;
  std::string other;
};
// read_enum looks the variant name up in kVariants and stores its position in p.index ("beta"
// gives 1, {"other":"x y"} gives 2). The callback reads the carried value only for a variant
// flagged true, and write emits just the variant name as a JSON string.
struct PrimitiveCodec {
  // The second member of each entry marks whether the variant carries a value; only "other" does
  // here.
  static constexpr Variant kVariants[] = {{"alpha", false}, {"beta", false}, {"other", true}};
  static bool read(Reader& r, Primitive& p) {
    return r.read_enum(kVariants, p.index, [&](Reader& rr, std::size_t) { return rr.read_string(p.other); });
  }
  static void write(Writer& w, const Primitive& p) { w.string(kVariants[p.index].name); }
};

struct Holder {
  Hardware hw = Hardware::SoftwareOnly;
  Primitive primitive;
};
constexpr auto json_fields(tag<Holder>) {
  // Both members are defaulted so each case can name only the member whose reading it checks.
  // primitive is read through PrimitiveCodec instead of a built-in codec.
  return record("Holder", field<&Holder::hw>("hw", defaulted),
                field<&Holder::primitive, PrimitiveCodec>("primitive", defaulted));
}

// Folding success into "<ok>" and failure into the message text lets every case compare a single
// string.
template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json<T>(text);
  if (r) return "<ok>";
  return r.error().to_string();
}

struct Case {
  std::string input;
  std::string expected;
};

// On a mismatch the input is printed with the failing expectation, so a table row can be found
// without indices.
void expect_all(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << "input: " << c.input;
}

TEST(JsonRecordReader, ReadsObjectAndArrayForms) {
  // Keys may come in any order, and unknown keys are skipped with their nested values. The unknown
  // key "extra" appears twice without a duplicate error, since only declared fields are checked
  // for repeats.
  auto a = from_json<Nonce>(R"({"expires_at":"t","nonce":"n","extra":[1,{"x":null}],"extra":2})");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->nonce, "n");
  EXPECT_EQ(a->expires_at, "t");
  const std::vector<std::uint8_t> body{'[', '"', 'n', '"', ',', '"', 't', '"', ']'};
  // The byte-span overload reads the same text as the string overload.
  EXPECT_EQ(from_json<Nonce>(std::span<const std::uint8_t>(body))->expires_at, "t");
  // Blanks, newlines, tabs and carriage returns are accepted before and after the top-level value.
  auto b = from_json<Nonce>(" [\"n\", \"t\"] \n\t\r ");
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(b->nonce, "n");
  EXPECT_EQ(b->expires_at, "t");

  // The array stops after the only required position; both defaulted optionals stay empty.
  auto v = from_json<Verdict>("[true]");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_TRUE(v->verified);
  EXPECT_FALSE(v->error);
  EXPECT_FALSE(v->metadata);

  auto m = from_json<Metadata>("[]");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->exec, 0u);

  // Nested records in the other form, maps with repeated keys (the last one wins), defaults.
  auto man = from_json<Manifest>(
      R"({"nonce":["n","t"],"binaries":{"x":"1","a":"2","x":"3"},"version":"v","metadata":{"text":7}})");
  ASSERT_TRUE(man.ok()) << man.error().to_string();
  EXPECT_EQ(man->nonce->expires_at, "t");
  // The second "x" replaces the first, and std::map orders the keys, so the result is {a:2, x:3}.
  EXPECT_EQ(man->binaries, (std::map<std::string, std::string>{{"a", "2"}, {"x", "3"}}));
  EXPECT_EQ(man->metadata.text, 7u);
  // challenge is defaulted and absent, so it stays an empty vector.
  EXPECT_TRUE(man->challenge.empty());

  // An optional member may be absent or null, and an array may end before it, unless its record
  // keeps the optional positions.
  EXPECT_TRUE(from_json<Manifest>(R"({"version":"v","binaries":{},"nonce":null})").ok());
  // A null in the nonce position reads as an empty optional.
  EXPECT_TRUE(from_json<Manifest>(R"(["v",{},null])").ok());
  // The array ends right after binaries, before the optional nonce, and still reads.
  auto cut = from_json<Manifest>(R"(["v",{}])");
  ASSERT_TRUE(cut.ok()) << cut.error().to_string();
  EXPECT_FALSE(cut->nonce);
  EXPECT_TRUE(from_json<Identity>("[]").ok());
  EXPECT_TRUE(from_json<Sources>("[true,null]").ok());
  // All five positions are given: metadata in its array form [1,2], and challenge at the u8 bounds
  // 0 and 255.
  auto full = from_json<Manifest>(R"(["v",{},null,[1,2],[0,255]])");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->challenge, (std::vector<std::uint8_t>{0, 255}));
}

TEST(JsonRecordReader, RecordMessagesAndPositions) {
  // The column is that of the last byte consumed, counted from 1. "5" stops at column 1, "null" at
  // 4, " true" at 5, and a missing field is reported at the closing brace. A map or sequence of
  // the wrong type is reported before its opening bracket: in {"nonce":[]} column 9 is the colon,
  // while a wrong scalar such as 1 is reported at its own end, column 10.
  expect_all(
      {
          {"5", "invalid type: integer `5`, expected struct AppAttestNonce at line 1 column 1"},
          {"\"x\"", "invalid type: string \"x\", expected struct AppAttestNonce at line 1 column 3"},
          {"null", "invalid type: null, expected struct AppAttestNonce at line 1 column 4"},
          {" true", "invalid type: boolean `true`, expected struct AppAttestNonce at line 1 column 5"},
          {"-1.5", "invalid type: floating point `-1.5`, expected struct AppAttestNonce at line 1 column 4"},
          {R"(["n"])", "invalid length 1, expected struct AppAttestNonce with 2 elements at line 1 column 5"},
          {"[ ]", "invalid length 0, expected struct AppAttestNonce with 2 elements at line 1 column 3"},
          {"{}", "missing field `nonce` at line 1 column 2"},
          {"{\n  \"nonce\": \"a\"\n}", "missing field `expires_at` at line 3 column 1"},
          // Reported after the repeated key and the blanks after it, before its value is read.
          {R"({"nonce":"a","nonce":"b"})", "duplicate field `nonce` at line 1 column 20"},
          {R"({"nonce":"a", "nonce" : 5})", "duplicate field `nonce` at line 1 column 22"},
          {R"({"nonce":"a","nonce":"a","expires_at":"b"})", "duplicate field `nonce` at line 1 column 20"},
          {R"({"nonce":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
          {R"({"nonce":{"a":1}})", "invalid type: map, expected a string at line 1 column 9"},
          {R"({"nonce":[]})", "invalid type: sequence, expected a string at line 1 column 9"},
          {R"({"nonce":null,"expires_at":"b"})", "invalid type: null, expected a string at line 1 column 13"},
          // The first fault in the text wins over a missing member.
          {R"({"expires_at":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
          {R"({"nonce":"a","expires_at":"b"} x)", "trailing characters at line 1 column 32"},
          {R"({"nonce":"a","expires_at":"b"}{})", "trailing characters at line 1 column 31"},
          {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
          {R"(["a","b",])", "trailing comma at line 1 column 10"},
          {R"(["a",])", "trailing comma at line 1 column 6"},
          {R"({"nonce":"a",})", "trailing comma at line 1 column 14"},
      },
      &read_error<Nonce>);

  // "[]" reports three elements even though two of them may be cut off, and a nested record's
  // duplicate key is positioned inside that nested object.
  expect_all(
      {
          {"[]", "invalid length 0, expected struct Verdict with 3 elements at line 1 column 2"},
          {"[1]", "invalid type: integer `1`, expected a boolean at line 1 column 2"},
          {R"({"verified":true,"metadata":"x"})",
           "invalid type: string \"x\", expected struct ManifestMetadata at line 1 column 31"},
          {R"({"verified":true,"metadata":{"exec":1,"exec":2}})", "duplicate field `exec` at line 1 column 44"},
      },
      &read_error<Verdict>);

  // null is a type error even for a record whose members are all defaulted.
  expect_all(
      {
          {"null", "invalid type: null, expected struct ManifestMetadata at line 1 column 4"},
          {"[1,2,3]", "trailing characters at line 1 column 6"},
      },
      &read_error<Metadata>);

  // In the first case, column 50 is the closing brace of the inner nonce object. In the challenge
  // case, column 47 is the last digit of 256, since a number's range is checked after the whole
  // number is read.
  expect_all(
      {
          // An error inside a nested record is positioned by that record.
          {R"({"version":"1","binaries":{},"nonce":{"nonce":"a"}})",
           "missing field `expires_at` at line 1 column 50"},
          {R"(["v"])", "invalid length 1, expected struct Manifest with 5 elements at line 1 column 5"},
          {R"({"version":"v","binaries":[]})", "invalid type: sequence, expected a map at line 1 column 26"},
          {R"({"version":"v","binaries":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 32"},
          {R"({"version":"v","binaries":{},"challenge":[1,256]})",
           "invalid value: integer `256`, expected u8 at line 1 column 47"},
          {R"({"version":"v","binaries":{},"challenge":"00"})",
           "invalid type: string \"00\", expected a sequence at line 1 column 45"},
          {R"({"version":"v","binaries":{},"metadata":null})",
           "invalid type: null, expected struct ManifestMetadata at line 1 column 44"},
      },
      &read_error<Manifest>);

  // The kept optional position makes a one-element array a length error, reported at the closing
  // bracket.
  expect_all(
      {
          {"[true]", "invalid length 1, expected struct SourceCheckResult with 2 elements at line 1 column 6"},
          {"[true,null,1]", "trailing characters at line 1 column 12"},
      },
      &read_error<Sources>);
}

TEST(JsonRecordReader, NumberRulesAndRanges) {
  // Each unsigned member takes its type's maximum and i64 takes its minimum. -0 read into the
  // double keeps its negative sign.
  auto ok = from_json<Numbers>(
      R"({"u64":18446744073709551615,"u32":4294967295,"u8":255,"i64":-9223372036854775808,"f64":-0})");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->u64, 18446744073709551615u);
  EXPECT_EQ(ok->u32, 4294967295u);
  EXPECT_EQ(ok->u8, 255u);
  EXPECT_EQ(ok->i64, INT64_MIN);
  EXPECT_TRUE(std::signbit(ok->f64));
  // A 23-digit integer read into f64 is rounded to the nearest double.
  auto f = from_json<Numbers>(R"({"f64":12345678901234567890123, "i64": 9223372036854775807})");
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_DOUBLE_EQ(f->f64, 1.2345678901234568e22);
  EXPECT_EQ(f->i64, INT64_MAX);
  // An exponent too small to represent gives 0.0 and is not an error.
  EXPECT_EQ(from_json<Numbers>(R"({"f64":1e-400})")->f64, 0.0);

  // A number with a fraction or exponent is floating point even when its value is whole (1e3
  // prints as 1000.0). -0 is also floating point. Without those, a non-negative number that fits
  // u64 or a negative one that fits i64 is an integer, and anything beyond becomes floating point.
  // So 9223372036854775808 is an out-of-range integer for i64, while one below INT64_MIN is a
  // floating point type error.
  expect_all(
      {
          {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
          {R"({"u64":4096.0})", "invalid type: floating point `4096.0`, expected u64 at line 1 column 13"},
          {R"({"u64":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
          {R"({"u64":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
          {R"({"u64":18446744073709551616})",
           "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 27"},
          {R"({"u64":"10"})", "invalid type: string \"10\", expected u64 at line 1 column 11"},
          {R"({"u64":true})", "invalid type: boolean `true`, expected u64 at line 1 column 11"},
          {R"({"u64":null})", "invalid type: null, expected u64 at line 1 column 11"},
          {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
          {R"({"u32":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
          {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
          {R"({"i64":9223372036854775808})",
           "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
          {R"({"i64":-9223372036854775809})",
           "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 27"},
          {R"({"f64":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 10"},
          {R"({"f64":1e400})", "number out of range at line 1 column 12"},
          {R"({"u64":01})", "invalid number at line 1 column 9"},
          {R"({"u64":-})", "invalid number at line 1 column 9"},
          {R"({"u64":1.})", "invalid number at line 1 column 10"},
          {R"({"u64":1.e5})", "invalid number at line 1 column 10"},
          {R"({"u64":1e})", "invalid number at line 1 column 10"},
          {R"({"u64":1e+})", "invalid number at line 1 column 11"},
          {R"({"u64":+1})", "expected value at line 1 column 8"},
          {R"({"u64":.5})", "expected value at line 1 column 8"},
          {"{\"u64\":-", "EOF while parsing a value at line 1 column 8"},
          {"{\"u64\":1.", "EOF while parsing a value at line 1 column 9"},
          {"{\"u64\":1e", "EOF while parsing a value at line 1 column 9"},
      },
      &read_error<Numbers>);
}

TEST(JsonRecordReader, EnumerationsFromStrings) {
  // An enumeration is read from its bare name or, as here, from a single-key object whose value is
  // the carried text.
  auto h = from_json<Holder>(R"({"hw":"TpmFirmware","primitive":{"other":"x y"}})");
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(h->hw, Hardware::TpmFirmware);
  EXPECT_EQ(h->primitive.index, 2u);
  EXPECT_EQ(h->primitive.other, "x y");
  // A variant without a value may also be written as a single-key object whose value is null.
  auto g = from_json<Holder>(R"({"hw":{"TpmDiscrete":null},"primitive":"beta"})");
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  EXPECT_EQ(g->hw, Hardware::TpmDiscrete);
  EXPECT_EQ(g->primitive.index, 1u);
  EXPECT_EQ(enum_name(Hardware::SoftwareOnly), "SoftwareOnly");

  // Numbers and null are not accepted as enumeration values. An object form must have exactly one
  // key, and a variant without a value must have null as its value.
  expect_all(
      {
          {R"({"hw":"Tpm"})",
           "unknown variant `Tpm`, expected one of `TpmDiscrete`, `TpmFirmware`, `SoftwareOnly` at line 1 column 11"},
          {R"({"hw":"tpmfirmware"})",
           "unknown variant `tpmfirmware`, expected one of `TpmDiscrete`, `TpmFirmware`, `SoftwareOnly` at line 1 "
           "column 19"},
          {R"({"hw":5})", "expected value at line 1 column 7"},
          {R"({"hw":null})", "expected value at line 1 column 7"},
          {R"({"hw":{"TpmDiscrete":1}})", "invalid type: integer `1`, expected unit at line 1 column 22"},
          {R"({"hw":{"TpmDiscrete":null,"TpmFirmware":null}})", "expected value at line 1 column 25"},
          {R"({"hw":{"Tpm":null}})",
           "unknown variant `Tpm`, expected one of `TpmDiscrete`, `TpmFirmware`, `SoftwareOnly` at line 1 column 12"},
          // A variant with a value given as a bare name: positioned where the record ends.
          {R"({"primitive":"other" })", "invalid type: unit variant, expected newtype variant at line 1 column 22"},
          {R"({"primitive":{"other":5}})", "invalid type: integer `5`, expected a string at line 1 column 23"},
          {R"({"primitive":{"gamma":null}})",
           "unknown variant `gamma`, expected one of `alpha`, `beta`, `other` at line 1 column 21"},
          {R"({"primitive":[]})", "expected value at line 1 column 14"},
      },
      &read_error<Holder>);
}

TEST(JsonSyntax, MessagesAndPositions) {
  expect_all(
      {
          {"", "EOF while parsing a value at line 1 column 0"},
          {"  \n ", "EOF while parsing a value at line 2 column 1"},
          {"{", "EOF while parsing an object at line 1 column 1"},
          {"{\n", "EOF while parsing an object at line 2 column 0"},
          {R"({"nonce")", "EOF while parsing an object at line 1 column 8"},
          {R"({"nonce":)", "EOF while parsing a value at line 1 column 9"},
          {R"({"nonce" "a"})", "expected `:` at line 1 column 10"},
          {R"({"nonce":"a" "x"})", "expected `,` or `}` at line 1 column 14"},
          {R"({"nonce":"a",)", "EOF while parsing a value at line 1 column 13"},
          {R"({1:2})", "key must be a string at line 1 column 2"},
          {R"({,})", "key must be a string at line 1 column 2"},
          {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
          {R"(["a")", "EOF while parsing a list at line 1 column 4"},
          {R"([,"a"])", "expected value at line 1 column 2"},
          {R"({"nonce":"ab)", "EOF while parsing a string at line 1 column 12"},
          {R"({"nonce":"a\x"})", "invalid escape at line 1 column 13"},
          {R"({"nonce":"\u12G4"})", "invalid escape at line 1 column 16"},
          {R"({"nonce":"\u12)", "EOF while parsing a string at line 1 column 14"},
          {R"({"nonce":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
          {R"({"nonce":"\ud800\n"})", "unexpected end of hex escape at line 1 column 18"},
          {R"({"nonce":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
          {R"({"nonce":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
          {"{\"nonce\":\"a\tb\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
          {"{\"nonce\":\"a\nb\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
          {R"({"nonce":nul})", "expected ident at line 1 column 13"},
          {R"({"nonce":tru)", "EOF while parsing a value at line 1 column 12"},
          {R"({"nonce":x})", "expected value at line 1 column 10"},
          {R"({"nonce":'a'})", "expected value at line 1 column 10"},
          // A byte-order mark is not whitespace.
          {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
          // Syntax inside a skipped member is still checked.
          {R"({"x":[1,]})", "expected value at line 1 column 9"},
          {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
          {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
          {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
          {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
          {R"({"x":01})", "invalid number at line 1 column 7"},
          {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
          {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      },
      &read_error<Nonce>);
}

TEST(JsonSyntax, Utf8OfKeptAndSkippedStrings) {
  // The reader takes bytes: a kept string or key must be UTF-8, a skipped value is not examined.
  EXPECT_EQ(read_error<Nonce>("{\"nonce\":\"\xff\",\"expires_at\":\"b\"}"),
            "invalid unicode code point at line 1 column 12");
  // The UTF-8 encoding of a surrogate is rejected. Checks on a kept string are reported at its
  // closing quote: column 14 here, after the three bytes.
  EXPECT_EQ(read_error<Nonce>("{\"nonce\":\"\xed\xa0\x80\"}"), "invalid unicode code point at line 1 column 14");
  // Keys are checked as kept strings: the truncated two-byte sequence is reported at the key's
  // closing quote.
  EXPECT_EQ(read_error<Nonce>("{\"\xc3\":1}"), "invalid unicode code point at line 1 column 4");
  EXPECT_EQ(read_error<Nonce>("{\"x\":\"\xff\\ud800\",\"nonce\":\"a\",\"expires_at\":\"b\"}"), "<ok>");
  // The bad string is reported before the trailing x is ever looked at.
  EXPECT_EQ(read_error<Nonce>("{\"nonce\":\"\xff\" x"), "invalid unicode code point at line 1 column 12");
  // Outside a string, a byte that cannot start a value is reported as "expected value".
  EXPECT_EQ(read_error<Nonce>("\xff"), "expected value at line 1 column 1");

  auto s = from_json<Nonce>(R"({"nonce":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000","expires_at":"é"})");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->nonce, std::string("\xc3\xa9\xf0\x9f\x98\x80\"\\/\b\f\n\r\t\0", 15));
  EXPECT_EQ(s->expires_at, "\xc3\xa9");
}

TEST(JsonSyntax, EachSpecialByteIsFoundWhereverItFallsInALongString) {
  // Strings are scanned several bytes at a time: a quote, a backslash, a control character or
  // a byte outside ASCII must be seen at every offset, with the same result as one at a time.
  for (std::size_t i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    // The text is i bytes of 'a', then the piece, then 23 - i bytes of 'b'. A one-byte piece
    // therefore always gives 24 bytes and moves across every offset of that length.
    const auto with = [i](std::string_view piece) {
      return std::string(i, 'a') + std::string(piece) + std::string(23 - i, 'b');
    };
    const auto nonce_of = [](const std::string& text) -> std::string {
      auto r = from_json<Nonce>("{\"nonce\":\"" + text + "\",\"expires_at\":\"x\"}");
      return r ? r->nonce : r.error().to_string();
    };
    // The value's opening quote is at column 10, so its first text byte is at 11 and the piece
    // sits at column 11 + i.
    const std::string column = std::to_string(11 + i);
    EXPECT_EQ(nonce_of(with("\x01")),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    EXPECT_EQ(nonce_of(with("\x1f")),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    // Escapes, blanks, DEL and valid two-byte UTF-8 must decode to the same text at every offset.
    EXPECT_EQ(nonce_of(with("\\n")), with("\n"));
    EXPECT_EQ(nonce_of(with("\\\"")), with("\""));
    EXPECT_EQ(nonce_of(with(" ")), with(" "));
    EXPECT_EQ(nonce_of(with("\x7f")), with("\x7f"));
    EXPECT_EQ(nonce_of(with("\xc3\xa9")), with("\xc3\xa9"));
    // The closing quote of a 24-byte text is at column 35; a bad byte is reported just after it.
    EXPECT_EQ(nonce_of(with("\xff")), "invalid unicode code point at line 1 column 35");
    // A two-byte lead with no continuation byte is caught the same way as 0xff, at the closing
    // quote.
    EXPECT_EQ(nonce_of(with("\xc3")), "invalid unicode code point at line 1 column 35");
    // A quote ends the string where it stands.
    EXPECT_EQ(from_json<Nonce>("{\"nonce\":\"" + with("\"") + "\"}").error().to_string(),
              "expected `,` or `}` at line 1 column " + std::to_string(12 + i));
  }
}

TEST(JsonSyntax, NestingLimit) {
  // depth brackets open and then close around inner, so nest(2, "1") is "[[1]]".
  const auto nest = [](int depth, std::string_view inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The top level counts as the first level: 127 levels read, the 128th fails at its bracket.
  EXPECT_TRUE(from_json<Value>(nest(127, "1")).ok());
  EXPECT_EQ(read_error<Value>(nest(128, "1")), "recursion limit exceeded at line 1 column 128");
  // Far deeper input still fails at column 128: reading stops at the first bracket past the limit.
  EXPECT_EQ(read_error<Value>(nest(100000, "")), "recursion limit exceeded at line 1 column 128");
  // Levels inside records, typed members and skipped members all count.
  EXPECT_EQ(read_error<Nonce>("{\"x\":" + nest(126, "") + ",\"nonce\":\"a\",\"expires_at\":\"b\"}"), "<ok>");
  EXPECT_EQ(read_error<Nonce>("{\"x\":" + nest(127, "")), "recursion limit exceeded at line 1 column 132");
  std::string objects;
  // Each "{\"a\":" is 5 bytes, so 127 of them end at column 635 and the next brace, at 636, is the
  // 128th level.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_EQ(read_error<Value>(objects + "{}" + std::string(127, '}')),
            "recursion limit exceeded at line 1 column 636");
  // The third bracket is a sequence where an i32 is wanted, and like other sequence mismatches it
  // is reported before that bracket, at column 2.
  EXPECT_EQ(read_error<std::vector<std::vector<int>>>("[[[]]]"),
            "invalid type: sequence, expected i32 at line 1 column 2");
}

TEST(JsonValueReader, KeepsNumberKindsAndLastDuplicate) {
  auto v = from_json<Value>(
      R"({"b":[1,-1,1.0,-0,18446744073709551616,-9223372036854775808,"s",true,null],"a":{"k":1,"k":2}})");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  const auto& arr = v->as_object().at("b").as_array();
  EXPECT_EQ(arr[0].kind(), Value::Kind::Unsigned);
  EXPECT_EQ(arr[1].kind(), Value::Kind::Signed);
  EXPECT_EQ(arr[2].kind(), Value::Kind::Float);
  EXPECT_EQ(arr[3].kind(), Value::Kind::Float);
  EXPECT_TRUE(std::signbit(arr[3].as_float()));
  EXPECT_EQ(arr[4].kind(), Value::Kind::Float);
  EXPECT_EQ(arr[5].as_signed(), INT64_MIN);
  EXPECT_EQ(arr[8].kind(), Value::Kind::Null);
  EXPECT_EQ(v->as_object().at("a").as_object().at("k").as_unsigned(), 2u);
  // Writing orders object keys, gives floats a ".0" or an exponent form, and writes INT64_MIN as
  // an integer.
  EXPECT_EQ(to_json(*v), R"({"a":{"k":2},"b":[1,-1,1.0,-0.0,1.8446744073709552e19,-9223372036854775808,"s",true,null]})");
}

// A member that may take one of two shapes: try each on the captured text, then report one
// fixed message at the end of the enclosing record.
struct Structured {
  std::map<std::string, std::string> files;
};
constexpr auto json_fields(tag<Structured>) {
  // described_as replaces the record's description in messages, and array_description appends
  // "with 1 elements" to it.
  return record("Structured", field<&Structured::files>("files")).described_as("struct variant FileManifest::Structured");
}
struct FileManifest {
  std::map<std::string, std::string> files;
};
struct FileManifestCodec {
  // capture_value checks and takes the raw text of the next value. Each attempt then rereads that
  // text in a fresh sub-reader with the same remaining depth, so nesting is still counted from the
  // enclosing level. Requiring sub.end() means an attempt must consume the whole captured value.
  // The Structured shape is tried first; {} fails it for the missing "files" field and then falls
  // back to an empty map. Only when both attempts fail is the fixed message reported through the
  // outer reader.
  static bool read(Reader& r, FileManifest& m) {
    std::string_view raw;
    if (!r.capture_value(raw)) return false;
    {
      Reader sub(raw, r.remaining_depth());
      Structured s;
      if (Codec<Structured>::read(sub, s) && sub.end()) {
        // The parsed files are moved out only after a fully successful first attempt, so a failed
        // attempt leaves m untouched for the fallback.
        m.files = std::move(s.files);
        return true;
      }
    }
    Reader sub(raw, r.remaining_depth());
    if (Codec<std::map<std::string, std::string>>::read(sub, m.files) && sub.end()) return true;
    return r.fail("data did not match any variant of untagged enum FileManifest");
  }
  static void write(Writer& w, const FileManifest& m) { Codec<std::map<std::string, std::string>>::write(w, m.files); }
};
struct BuildRecord {
  std::string version;
  FileManifest file_manifest;
};
constexpr auto json_fields(tag<BuildRecord>) {
  return record("BuildRecord", field<&BuildRecord::version>("version"),
                field<&BuildRecord::file_manifest, FileManifestCodec>("file_manifest"));
}

TEST(JsonRecordReader, UntaggedShapesThroughCapturedText) {
  // {"files":{...}} matches the Structured shape; its inner map of strings cannot be read as the
  // fallback map of strings.
  auto a = from_json<BuildRecord>(R"({"version":"1","file_manifest":{"files":{"a":"h"}}})");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->file_manifest.files.at("a"), "h");
  // No "files" key, so Structured fails and the object is read as the plain map.
  auto b = from_json<BuildRecord>(R"({"version":"1","file_manifest":{"b":"h2"}})");
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(b->file_manifest.files.at("b"), "h2");
  EXPECT_TRUE(from_json<BuildRecord>(R"({"version":"1","file_manifest":{}})").ok());
  EXPECT_EQ(read_error<BuildRecord>(R"({"version":"1","file_manifest":"x"} )"),
            "data did not match any variant of untagged enum FileManifest at line 1 column 35");
  EXPECT_EQ(read_error<BuildRecord>(R"({"file_manifest":5,"version":"1"})"),
            "data did not match any variant of untagged enum FileManifest at line 1 column 18");
  EXPECT_EQ(type_description<Structured>(), "struct variant FileManifest::Structured");
  EXPECT_EQ(array_description<Structured>(), "struct variant FileManifest::Structured with 1 elements");
  // A record whose members are all defaulted has no array form, so its description is empty.
  EXPECT_EQ(array_description<Metadata>(), "");
}

TEST(JsonRecordReader, CaptureChecksAValueExactlyAsReadingItWould) {
  // 130 levels passes the nesting limit, so both the read and the capture must fail on it.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // Only the first text is valid. Every other one fails in a different place: a bad UTF-8 byte in
  // a string, a lone low surrogate, a bad key, an out-of-range number, a trailing comma, a missing
  // colon, a broken literal, an unclosed string, nesting depth, a control byte, or a bare minus.
  for (const std::string& text : {std::string(R"( {"a":[1,-2,3.5e2,"s\u00e9",null,true,{"k":{}}]} ,)"),
                                 std::string("{\"a\":[\"\xff\"]}"), std::string(R"({"a":"\udc00"})"),
                                 std::string("{\"\xc3\":1}"), std::string(R"([1e400])"), std::string(R"({"a":[1,]})"),
                                 std::string(R"({"a" 1})"), std::string(R"([tru])"), std::string(R"({"a":"b)"), deep,
                                 std::string("[\"\x01\"]"), std::string(R"(-)")}) {
    SCOPED_TRACE(text);
    Reader read(text);
    Value value;
    // Reading into a Value keeps every string, so its UTF-8 and escapes are fully checked. A
    // capture must therefore be stricter than skipping an unknown member.
    const bool read_ok = read.read_value(value);
    Reader captured(text);
    std::string_view raw;
    const bool capture_ok = captured.capture_value(raw);
    ASSERT_EQ(capture_ok, read_ok);
    if (read_ok) {
      EXPECT_EQ(captured.offset(), read.offset());
      // The first text begins with a blank, so the raw text starts at byte 1 and runs to the
      // offset where reading stopped.
      EXPECT_EQ(raw, std::string_view(text).substr(1, read.offset() - 1));
    } else {
      EXPECT_EQ(captured.error().to_string(), read.error().to_string());
    }
  }
}

TEST(JsonRecordReader, HexBytesCodec) {
  struct Signed {
    std::vector<std::uint8_t> signature;
  };
  struct Local {
    // read_struct takes a callback for the object form and one for the array form; returning false
    // from the array callback rejects that form. The object callback takes exactly one key,
    // whatever its name, and then reads its value as hex.
    static bool read(Reader& r, Signed& s) {
      return r.read_struct(
          "struct Signed",
          [&](MapAccess& m) {
            std::string_view k;
            bool more = false;
            if (!m.next_key(k, more) || !more || !m.begin_value()) return false;
            return HexBytes::read(r, s.signature);
          },
          [&](SeqAccess&) { return false; });
    }
  };
  const auto read = [](std::string_view text) -> std::string {
    Reader r(text);
    Signed s;
    // r.end() must also hold, so any text left after the object fails.
    if (Local::read(r, s) && r.end()) return to_hex(s.signature);
    return r.error().to_string();
  };
  // Mixed-case digits are accepted on reading, and to_hex gives lowercase.
  EXPECT_EQ(read(R"({"s":"00aBfF"})"), "00abff");
  // The string must be fully read before its length is known, so the message points at the closing
  // quote, column 10.
  EXPECT_EQ(read(R"({"s":"abc"})"), "Odd number of digits at line 1 column 10");
  // "position 1" counts from 0 inside the hex text, while the column is still that of the closing
  // quote.
  EXPECT_EQ(read(R"({"s":"0g"})"), "Invalid character 'g' at position 1 at line 1 column 9");
  EXPECT_EQ(read(R"({"s":1})"), "invalid type: integer `1`, expected a hex encoded string at line 1 column 6");
  std::string out;
  Writer w(out);
  // Writing gives a quoted string of lowercase hex digits, two per byte.
  HexBytes::write(w, {0x00, 0xAB});
  EXPECT_EQ(out, "\"00ab\"");
}

}  // namespace
}  // namespace kavro::core::json
