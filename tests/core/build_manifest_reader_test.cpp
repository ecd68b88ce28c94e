// Reading a BuildManifest: the record's rules and texts, the forms of BuildPrimitive, and the
// generic model that holds `extras`.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kavro/common/hex.hpp"
#include "kavro/core/build_manifest/manifest.hpp"
#include "kavro/core/json/json.hpp"

namespace kavro::core {
namespace {

// This is the bare signature object with no key, so it can serve both as a member value and as the
// tenth array element.
constexpr std::string_view kSignature =
    R"({"classical":"c","classical_algorithm":"Ed25519","pqc":"p","pqc_algorithm":"ML-DSA-65","key_id":"k"})";

// `extras_member` is inserted verbatim after manifest_hash, so it must be empty or start with a
// comma. The same goes for any other extra member.
std::string manifest_with(std::string_view primitive, std::string_view extras_member = "") {
  std::string s = R"({"manifest_schema_version":"1","primitive":)";
  s += primitive;
  s += R"(,"build_id":"b","target":"t","binary_hash":"h","binary_version":"v","generated_at":"g","manifest_hash":"m")";
  s += extras_member;
  s += R"(,"signature":)";
  s += kSignature;
  s += "}";
  return s;
}

Result<BuildManifest, std::string> read(std::string_view text) { return read_build_manifest(as_bytes(text)); }

// In the array form the ten values follow member order: extras is the ninth and the signature the
// tenth.
TEST(BuildManifestReader, ReadsAllTenMembersFromTheObjectAndTheArrayForm) {
  const auto obj = read(manifest_with(R"("agent")", R"(,"extras":{"k":[1]})"));
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(obj->manifest_schema_version, "1");
  EXPECT_EQ(obj->primitive, BuildPrimitive::known(BuildPrimitive::Kind::Agent));
  EXPECT_EQ(obj->build_id, "b");
  EXPECT_EQ(obj->manifest_hash, "m");
  ASSERT_TRUE(obj->extras.has_value());
  EXPECT_EQ(obj->signature.key_id, "k");

  const std::string array = std::string(R"(["1","agent","b","t","h","v","g","m",{"k":[1]},)") +
                            std::string(kSignature) + "]";
  const auto arr = read(array);
  ASSERT_TRUE(arr.ok()) << arr.error();
  // The signatures are compared through their JSON form, and the extras directly as JSON values.
  EXPECT_EQ(json::to_json(arr->signature), json::to_json(obj->signature));
  EXPECT_EQ(arr->extras, obj->extras);
  EXPECT_EQ(arr->target, "t");
}

TEST(BuildManifestReader, SkipsUnknownKeysAndDecodesEscapes) {
  // Unknown keys are skipped along with their whole nested value. "Build_Id" counts as unknown, so
  // keys match case-sensitively.
  std::string text = manifest_with(R"("agent")", R"(,"zz":{"deep":[1,{"x":null}]},"Build_Id":"ignored")");
  text.replace(text.find(R"("b")"), 3, R"("\u0062\/\t")");
  const auto m = read(text);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->build_id, "b/\t");
}

TEST(BuildManifestReader, TreatsAbsentAndNullExtrasAlike) {
  const auto absent = read(manifest_with(R"("agent")"));
  const auto null = read(manifest_with(R"("agent")", R"(,"extras":null)"));
  ASSERT_TRUE(absent.ok() && null.ok());
  EXPECT_FALSE(absent->extras.has_value());
  EXPECT_FALSE(null->extras.has_value());
}

// Errors give a 1-based line and column. For "{}" the column is 2, the closing brace where the
// missing member is noticed.
TEST(BuildManifestReader, RefusesWithTheReaderTextAndPosition) {
  const std::string full = manifest_with(R"("agent")");
  // Everything from ,"signature" on is cut and the object closed, so the error column equals the
  // text length: the final brace.
  const std::string no_signature = full.substr(0, full.find(R"(,"signature")")) + "}";
  // In the misspelt case, column 30 is that text's closing brace. In the duplicate case, column 26
  // is the closing quote of the second "build_id" key, so a duplicate is reported when its key is
  // read, before its value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", "invalid type: integer `5`, expected struct BuildManifest at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct BuildManifest at line 1 column 3"},
      {"{}", "missing field `manifest_schema_version` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct BuildManifest with 10 elements at line 1 column 2"},
      {R"(["1","agent"])", "invalid length 2, expected struct BuildManifest with 10 elements at line 1 column 13"},
      {no_signature, "missing field `signature` at line 1 column " + std::to_string(no_signature.size())},
      // A misspelt key is skipped; the member it was meant to be is then missing.
      {R"({"manifest_schema_versio":"1"})", "missing field `manifest_schema_version` at line 1 column 30"},
      {R"({"build_id":"a","build_id":"a"})", "duplicate field `build_id` at line 1 column 26"},
      {R"({"build_id":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"{\n  \"target\": true\n}", "invalid type: boolean `true`, expected a string at line 2 column 16"},
      {R"({"signature":"x"})", "invalid type: string \"x\", expected struct ManifestSignature at line 1 column 16"},
      {R"({"signature":["a","b","c","d"]})",
       "invalid length 4, expected struct ManifestSignature with 5 elements at line 1 column 30"},
      {full + " x", "trailing characters at line 1 column " + std::to_string(full.size() + 2)},
  };
  // The reported column for the trailing case is size + 2, the "x" after the space.
  for (const auto& [text, message] : cases) {
    const auto r = read(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

// The array form takes exactly ten elements, so an eleventh is reported as trailing characters
// after the tenth.
TEST(BuildManifestReader, RefusesAnElementAfterTheTenthAndDeepNesting) {
  const std::string array = std::string(R"(["1","agent","b","t","h","v","g","m",null,)") +
                            std::string(kSignature) + R"(,"eleventh"])";
  const auto r = read(array);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("trailing characters at line 1 column ", 0), 0u) << r.error();

  // The top-level object is the first level: extras may add 126 more, not 127.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read(manifest_with(R"("agent")", ",\"extras\":" + nested(126))).ok());
  const auto deep = read(manifest_with(R"("agent")", ",\"extras\":" + nested(127)));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep.error();
}

TEST(BuildManifestReader, RefusesStringsThatAreNotUtf8) {
  std::string text = manifest_with(R"("agent")");
  // The build_id value is replaced by a single 0xff byte, which is never valid UTF-8.
  text.replace(text.find(R"("b")"), 3, "\"\xff\"");
  EXPECT_FALSE(read(text).ok());
}

// Unit variants are read from a bare string or from a one-key object holding null. "other" needs a
// string value. An object with two keys, a number, an array or null gives "expected value".
TEST(BuildPrimitiveJson, ReadsEachFormAndRefusesTheRest) {
  struct Case {
    std::string json;
    std::string expected;  // debug form, or the error text without its position
  };
  const std::vector<Case> cases = {
      {R"("agent")", "Agent"},
      {R"("verifier")", "Verifier"},
      {R"("registry")", "Registry"},
      {R"("portal")", "Portal"},
      {R"("steward")", "Steward"},
      {R"({"steward":null})", "Steward"},
      {R"({"other":"demo_prim"})", "Other(\"demo_prim\")"},
      {R"({ "other" : "" })", "Other(\"\")"},
      {R"("other")", "invalid type: unit variant, expected newtype variant"},
      {R"("Agent")",
       "unknown variant `Agent`, expected one of `agent`, `verifier`, `registry`, `portal`, `steward`, `other`"},
      {R"({"nope":null})",
       "unknown variant `nope`, expected one of `agent`, `verifier`, `registry`, `portal`, `steward`, `other`"},
      {R"({"agent":1})", "invalid type: integer `1`, expected unit"},
      {R"({"other":1})", "invalid type: integer `1`, expected a string"},
      {R"({"other":null})", "invalid type: null, expected a string"},
      {R"({"agent":null,"portal":null})", "expected value"},
      {"7", "expected value"},
      {"[]", "expected value"},
      {"null", "expected value"},
  };
  for (const auto& c : cases) {
    const auto r = read(manifest_with(c.json));
    if (r.ok()) {
      EXPECT_EQ(r->primitive.debug_form(), c.expected) << c.json;
    } else {
      // The position is cut off at " at line " so only the reader's text is compared.
      EXPECT_EQ(r.error().substr(0, r.error().find(" at line ")), c.expected) << c.json;
    }
  }
}

TEST(BuildPrimitive, CommandLineTextDebugFormAndEquality) {
  using K = BuildPrimitive::Kind;
  EXPECT_EQ(build_primitive_from_text("agent"), BuildPrimitive::known(K::Agent));
  EXPECT_EQ(build_primitive_from_text("steward"), BuildPrimitive::known(K::Steward));
  // Capitals, "other" and the empty text are all outside the known set.
  EXPECT_EQ(build_primitive_from_text("Agent"), BuildPrimitive::other("Agent"));
  EXPECT_EQ(build_primitive_from_text("other"), BuildPrimitive::other("other"));
  EXPECT_EQ(build_primitive_from_text(""), BuildPrimitive::other(""));
  EXPECT_EQ(build_primitive_from_text(" agent"), BuildPrimitive::other(" agent"));

  EXPECT_EQ(BuildPrimitive::known(K::Verifier).debug_form(), "Verifier");
  EXPECT_EQ(BuildPrimitive::other("").debug_form(), "Other(\"\")");
  EXPECT_EQ(BuildPrimitive::other("a\"b\\c\n\t\r").debug_form(), R"(Other("a\"b\\c\n\t\r"))");
  EXPECT_EQ(BuildPrimitive::other(std::string("x\0y\x1b", 4)).debug_form(), R"(Other("x\0y\u{1b}"))");
  EXPECT_EQ(BuildPrimitive::other("caf\xc3\xa9").debug_form(), "Other(\"caf\xc3\xa9\")");
  // Characters beyond ASCII that print nothing are escaped too: next line, no-break space.
  EXPECT_EQ(BuildPrimitive::other("a\xc2\x85\xc2\xa0").debug_form(), R"(Other("a\u{85}\u{a0}"))");

  EXPECT_FALSE(BuildPrimitive::other("agent") == BuildPrimitive::known(K::Agent));
  EXPECT_FALSE(BuildPrimitive::other("a") == BuildPrimitive::other("A"));
  // The hash agrees for values built through known()/other() and through the text form, in line
  // with equality.
  const std::hash<BuildPrimitive> h;
  EXPECT_EQ(h(BuildPrimitive::other("x")), h(build_primitive_from_text("x")));
  EXPECT_EQ(h(BuildPrimitive::known(K::Portal)), h(build_primitive_from_text("portal")));
}

TEST(BuildManifestExtras, KeepsNumberKindsAndTheLastOfRepeatedKeys) {
  // Non-negative integers read as Unsigned up to the u64 maximum, and negative ones as Signed down
  // to the i64 minimum. Anything beyond those limits, any literal with a fraction or exponent, and
  // "-0" read as Float.
  const auto m = read(manifest_with(
      R"("agent")",
      R"(,"extras":{"b":1,"a":[1.0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775809,-0,1e2,null],"b":"last"})"));
  ASSERT_TRUE(m.ok()) << m.error();
  // The repeated "b" collapses to one entry holding its last value, so the object has two members,
  // iterated in key order.
  const auto& obj = m->extras->as_object();
  ASSERT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj.begin()->first, "a");  // ordered by key
  EXPECT_EQ(obj.at("b").as_string(), "last");
  const auto& a = obj.at("a").as_array();
  using K = json::Value::Kind;
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0].kind(), K::Float);
  EXPECT_EQ(a[1].kind(), K::Unsigned);
  EXPECT_EQ(a[2].kind(), K::Signed);
  EXPECT_EQ(a[3].kind(), K::Unsigned);
  EXPECT_EQ(a[4].kind(), K::Float);  // one above the largest u64
  EXPECT_EQ(a[5].kind(), K::Float);  // one below the smallest i64
  ASSERT_EQ(a[6].kind(), K::Float);  // "-0" is a negative zero double
  EXPECT_TRUE(std::signbit(a[6].as_float()));
  EXPECT_EQ(a[7].kind(), K::Float);
  EXPECT_EQ(a[8].kind(), K::Null);
}

}  // namespace
}  // namespace kavro::core
