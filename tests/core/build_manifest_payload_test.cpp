// The canonical payload that both signatures of a build manifest cover: known answers, the
// layout of doubles, key order and escapes, and independence from the input's form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro/common/hex.hpp"
#include "kavro/core/build_manifest/manifest.hpp"
#include "kavro/core/digest.hpp"
#include "test_support.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kSignature =
    R"("signature":{"classical":"c","classical_algorithm":"Ed25519","pqc":"p","pqc_algorithm":"ML-DSA-65","key_id":"k"})";

// Parses `text` and returns the signing payload as a string. A parse failure is reported through
// EXPECT_TRUE with the reader's message, and an empty string is returned, so the comparisons that
// follow fail instead of dereferencing a failed result.
std::string payload_of(std::string_view text) {
  const auto m = read_build_manifest(as_bytes(text));
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
  if (!m.ok()) return {};
  const auto p = build_signing_payload(*m);
  return std::string(p.begin(), p.end());
}

// Writes the nine leading members in a fixed order. `extras_member` is pasted in verbatim after
// manifest_hash, so it must be empty or start with a comma. The signature member is appended last.
std::string demo_manifest(std::string_view extras_member) {
  return std::string(R"({"manifest_schema_version":"1","primitive":{"other":"demo_prim"},"build_id":"b",)") +
         R"("target":"t","binary_hash":"h","binary_version":"v","generated_at":"g","manifest_hash":"m")" +
         std::string(extras_member) + "," + std::string(kSignature) + "}";
}

// The payload keeps the nine members in input order and ends with "extras":null even when no
// extras member was given. The signature member in kSignature does not appear, so it is not
// covered by the payload. The byte count and SHA-256 pin the exact bytes.
TEST(BuildSigningPayload, MatchesTheKnownAnswerWithoutExtras) {
  const std::string p = payload_of(demo_manifest(""));
  EXPECT_EQ(p,
            R"({"manifest_schema_version":"1","primitive":{"other":"demo_prim"},"build_id":"b","target":"t",)"
            R"("binary_hash":"h","binary_version":"v","generated_at":"g","manifest_hash":"m","extras":null})");
  EXPECT_EQ(p.size(), 185u);
  EXPECT_EQ(sha256_hex(p), "bde4d3a31801576c4921761c3c54d7da427a5b1fcb5e86ad4c0ecddb5b672761");
  // Null extras sign exactly like absent ones.
  EXPECT_EQ(payload_of(demo_manifest(R"(,"extras":null)")), p);
}

TEST(BuildSigningPayload, MatchesTheKnownAnswerWithExtras) {
  const std::string p = payload_of(demo_manifest(
      R"(,"extras":{"z":1e2,"a":[0],"a":"dup-last","m":"\/\u0062\t\u001F","n":[-0,18446744073709551616,1.0,1,-1,0.00001,2.5e-7,1e16]})"));
  const std::string tail =
      R"("extras":{"a":"dup-last","m":"/b\t\u001f","n":[-0.0,1.8446744073709552e+19,1.0,1,-1,0.00001,2.5e-7,1e+16],"z":100.0}})";
  ASSERT_GE(p.size(), tail.size());
  // Only the tail is compared, because the head is the same as in the known answer. The length and
  // hash still pin the whole payload.
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
  EXPECT_EQ(p.size(), 288u);
  EXPECT_EQ(sha256_hex(p), "e2e6c644db9b7d09960f100bcb3029b866c2ec0cfa0967a91cfb6991727fd349");
}

TEST(BuildSigningPayload, MatchesTheIndependentSignersPayload) {
  // Reordered, indented keys with an unknown member (tests/data/build-manifest/README.md).
  const std::string p = payload_of(test::read_text(std::string(KAVRO_TEST_DATA) + "/build-manifest/python_good.json"));
  // This file comes from the independent signer, so matching its size and hash shows both sides
  // build the same payload bytes.
  EXPECT_EQ(p.size(), 412u);
  EXPECT_EQ(sha256_hex(p), "896b9a73829693f2cf42c1306d861a670db55ff67cf2a905b63bafddca9479a3");
}

TEST(BuildSigningPayload, LaysOutDoublesInShortestRoundTripForm) {
  // Each pair is an input literal and the text written for it. Integral doubles keep ".0", and
  // positive exponents get a "+". Plain decimals are used from 1e-5 up to values below 1e16: 1e-5
  // becomes 0.00001 but 9.99e-6 stays exponential, and 9999999999999998.0 stays decimal while 1e16
  // becomes 1e+16.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1e2", "100.0"},           {"1.0", "1.0"},
      {"1.5", "1.5"},             {"-1.5", "-1.5"},
      {"0.00025", "0.00025"},     {"1e-5", "0.00001"},
      {"9.99e-6", "9.99e-6"},     {"1e-6", "1e-6"},
      {"2.5e-7", "2.5e-7"},       {"0.0", "0.0"},
      {"-0.0", "-0.0"},           {"-0", "-0.0"},
      {"1e16", "1e+16"},          {"9999999999999998.0", "9999999999999998.0"},
      {"123e20", "1.23e+22"},     {"0.1", "0.1"},
      {"5e-324", "5e-324"},       {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"-2.5E+20", "-2.5e+20"},   {"18446744073709551616", "1.8446744073709552e+19"},
      {"3.0000000000000004", "3.0000000000000004"},
  };
  for (const auto& [literal, written] : cases) {
    // Each literal sits alone in a one-element extras array, so only the end of the payload
    // varies.
    const std::string p = payload_of(demo_manifest(",\"extras\":[" + literal + "]"));
    const std::string expected = "\"extras\":[" + written + "]}";
    ASSERT_GE(p.size(), expected.size());
    EXPECT_EQ(p.substr(p.size() - expected.size()), expected) << literal;
  }
}

TEST(BuildSigningPayload, WritesKeysInByteOrderAndEscapesOnlyWhatJsonNeeds) {
  // The keys are "é" as an escape, a nested "z", "B" and the empty key. "B" holds DEL, a slash, é
  // and every character that has a short JSON escape.
  const std::string p = payload_of(demo_manifest(
      R"(,"extras":{"\u00e9":1,"z":{"y":true,"b":false},"B":"\u007f/\u00e9\u0008\u000c\n\r\"\\","":[]})"));
  // Keys are ordered by raw bytes at every level: "" before "B" (0x42), "B" before "z" (0x7a), and
  // "z" before é (0xc3 0xa9). DEL, "/" and é are written raw. Backspace, form feed, newline,
  // carriage return, quote and backslash get two-character escapes.
  const std::string expected = "\"extras\":{\"\":[],\"B\":\"\x7f/\xc3\xa9\\b\\f\\n\\r\\\"\\\\\",\"z\":{\"b\":false,"
                               "\"y\":true},\"\xc3\xa9\":1}}";
  ASSERT_GE(p.size(), expected.size());
  EXPECT_EQ(p.substr(p.size() - expected.size()), expected);
}

TEST(BuildSigningPayload, DependsOnTheDecodedValuesOnly) {
  const std::string plain = demo_manifest(R"(,"extras":{"a":1})");
  const std::string reshaped =
      "{\n  \"signature\": {\"key_id\":\"other\",\"pqc_algorithm\":\"x\",\"pqc\":\"p\",\"classical_algorithm\":\"y\","
      "\"classical\":\"c\"},\n\t\"extras\" : { \"a\" : 1 },\r\n \"manifest_hash\":\"\\u006d\",\"generated_at\":\"g\","
      "\"binary_version\":\"v\",\"binary_hash\":\"h\",\"target\":\"t\",\"build_id\":\"b\",\"unknown\":[1,2],"
      "\"primitive\":{\"other\":\"demo_prim\"},\"manifest_schema_version\":\"1\"}";
  EXPECT_EQ(payload_of(reshaped), payload_of(plain));
  // 1 and 1.0 are kept as different number kinds, so they give different payloads.
  EXPECT_NE(payload_of(demo_manifest(R"(,"extras":{"a":1.0})")), payload_of(plain));
}

TEST(BuildSigningPayload, WritesKnownPrimitivesAsTheirNames) {
  std::string text = demo_manifest("");
  // 21 is the length of {"other":"demo_prim"}, so the whole object is swapped for the object form
  // of a known primitive.
  text.replace(text.find(R"({"other":"demo_prim"})"), 21, R"({"portal":null})");
  // A known primitive is written as its bare name string, whatever form it was read in.
  EXPECT_NE(payload_of(text).find(R"("primitive":"portal",)"), std::string::npos);
}

}  // namespace
}  // namespace kavro::core
