/*
 * Tests the manifest record types through their deserialize_* functions and json::to_json. The
 * checks cover defaults filled in on reading, map keys written in byte order, repeated and unknown
 * keys, positional array forms, error texts with their positions, and escaping.
 * function_manifest_json wraps a given functions value in an otherwise complete function manifest,
 * so each case changes just one part. Each result is checked for success before it is
 * dereferenced. On failure, error().message holds the bare text and to_string() appends the
 * position.
 */
#include "kavro/core/manifest_cache/manifest_records.hpp"

#include <gtest/gtest.h>

namespace kavro::core {
namespace {

// The members are listed in the order the writer emits them, so later tests can compare written
// output with this text byte for byte.
constexpr const char* kSig = R"({"classical":"c","classical_algorithm":"Ed25519","pqc":"p","pqc_algorithm":"ML-DSA-65","key_id":"k"})";

// tail is spliced in just before the closing brace, which lets a case add extra members such as
// metadata or unknown ones.
std::string function_manifest_json(const std::string& functions, const std::string& tail = "") {
  return std::string(R"({"version":"1","target":"t","binary_hash":"bh","binary_version":"1","generated_at":"g",)") +
         R"("functions":)" + functions + R"(,"manifest_hash":"mh","signature":)" + kSig + tail + "}";
}

TEST(ManifestRecords, BinaryManifestDefaultsAndWritesKeysInByteOrder) {
  // generated_at is absent from the input and reads back as an empty string rather than failing.
  const auto m = deserialize_binary_manifest(R"({"version":"2","binaries":{"z":"3","a":"1","M":"2"}})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->generated_at, "");
  const std::string once = json::to_json(*m);
  // Keys come out in byte order: "M" (0x4D) sorts before "a" (0x61), whatever the input order was.
  EXPECT_EQ(once, R"({"version":"2","binaries":{"M":"2","a":"1","z":"3"},"generated_at":""})");
  EXPECT_EQ(json::to_json(*deserialize_binary_manifest(once)), once);
}

TEST(ManifestRecords, FunctionManifestReadsAndWritesBack) {
  // "f" appears twice, so its first object with the maximum offset is discarded. "e" uses the
  // positional form, and the unknown member is skipped without error.
  const auto m = deserialize_function_manifest(function_manifest_json(
      R"({"f":{"name":"other","offset":18446744073709551615,"size":2,"hash":"h","first_bytes":""},)"
      R"("e":["e",1,2,"h","9090"],"f":{"name":"g","offset":1,"size":2,"hash":"h2"}})",
      R"(,"unknown":{"deep":[1,2,3]})"));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->functions.size(), 2u);
  EXPECT_EQ(m->functions.at("f").name, "g");  // a repeated key keeps its last entry
  EXPECT_EQ(m->metadata.exec_segment_vaddr, 0u);
  const std::string written = json::to_json(*m);
  // metadata was absent on input yet is written with all three values at zero. "e" keeps its
  // non-empty first_bytes, while "f" has none.
  EXPECT_EQ(written,
            R"({"version":"1","target":"t","binary_hash":"bh","binary_version":"1","generated_at":"g",)"
            R"("functions":{"e":{"name":"e","offset":1,"size":2,"hash":"h","first_bytes":"9090"},)"
            R"("f":{"name":"g","offset":1,"size":2,"hash":"h2"}},"manifest_hash":"mh","signature":)" +
                std::string(kSig) +
                R"(,"metadata":{"exec_segment_vaddr":0,"text_section_vaddr":0,"text_section_offset":0}})");
  EXPECT_EQ(json::to_json(*deserialize_function_manifest(written)), written);

  // The largest u64 is read back exactly, not through a double.
  const auto big = deserialize_function_manifest(
      function_manifest_json(R"({"x":{"name":"x","offset":18446744073709551615,"size":0,"hash":""}})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->functions.at("x").offset, 18446744073709551615ull);
}

TEST(ManifestRecords, ReadingErrors) {
  struct Case {
    std::string json;
    std::string message;  // the error text without its position
  };
  auto entry = [](const std::string& offset) {
    return function_manifest_json(R"({"f":{"name":"f","offset":)" + offset + R"(,"size":1,"hash":"h"}})");
  };
  // The first case differs from a valid manifest only by lacking generated_at, so that member is
  // required here, unlike in the binary manifest. In the second case several members are absent,
  // and the error names `target`, which comes first among them in the record's order.
  const Case cases[] = {
      {R"({"version":"1","target":"t","binary_hash":"b","binary_version":"1","functions":{},"manifest_hash":"m","signature":)" +
           std::string(kSig) + "}",
       "missing field `generated_at`"},
      {R"({"version":"1","binary_hash":"b"})", "missing field `target`"},
      {function_manifest_json("{}", R"(,"metadata":null)"), "invalid type: null, expected struct ManifestMetadata"},
      {entry(R"("0x10")"), "invalid type: string \"0x10\", expected u64"},
      {entry("-1"), "invalid value: integer `-1`, expected u64"},
      {entry("4096.0"), "invalid type: floating point `4096.0`, expected u64"},
      {function_manifest_json("[]"), "invalid type: sequence, expected a map"},
      {R"({"version":"1","version":"1"})", "duplicate field `version`"},
      {R"(null)", "invalid type: null, expected struct FunctionManifest"},
      {R"(["1","t","b","1","g",{},"m"])", "invalid length 7, expected struct FunctionManifest with 9 elements"},
  };
  for (const auto& c : cases) {
    const auto m = deserialize_function_manifest(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().message, c.message) << c.json;
    // to_string() is the message followed by " at line ", so the expectations can ignore exact
    // columns.
    EXPECT_TRUE(m.error().to_string().starts_with(c.message + " at line ")) << m.error().to_string();
  }
}

// 18446744073709551616 is 2^64, one past the u64 range. It is parsed as a floating-point number,
// which gives a type error rather than an overflow error.
TEST(ManifestRecords, IntegersBeyond64BitsAreFloatingPoint) {
  const auto m = deserialize_function_manifest(
      function_manifest_json(R"({"f":{"name":"f","offset":18446744073709551616,"size":1,"hash":"h"}})"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message.starts_with("invalid type: floating point `")) << m.error().message;
  EXPECT_TRUE(m.error().message.ends_with("`, expected u64")) << m.error().message;
}

TEST(ManifestRecords, ArrayForms) {
  const auto from_array = deserialize_manifest_signature(R"(["c","Ed25519","p","ML-DSA-65","k"])");
  ASSERT_TRUE(from_array);
  // The positional form reads into the same record and is written back in object form, identical
  // to kSig.
  EXPECT_EQ(json::to_json(*from_array), kSig);
  EXPECT_EQ(deserialize_manifest_signature(R"(["c","Ed25519","p","ML-DSA-65"])").error().message,
            "invalid length 4, expected struct ManifestSignature with 5 elements");
  // A sixth element is reported as trailing characters rather than as a wrong length.
  EXPECT_EQ(deserialize_manifest_signature(R"(["c","Ed25519","p","ML-DSA-65","k","extra"])").error().message,
            "trailing characters");
  EXPECT_EQ(deserialize_manifest_signature(R"(["c","Ed25519","p","ML-DSA-65","k",])").error().message,
            "trailing comma");
  EXPECT_EQ(deserialize_manifest_signature(R"("x")").error().message,
            "invalid type: string \"x\", expected struct ManifestSignature");

  const auto eight = deserialize_function_manifest(std::string(R"(["1","t","b","1","g",{},"m",)") + kSig + "]");
  ASSERT_TRUE(eight) << eight.error().to_string();
  EXPECT_EQ(eight->metadata.text_section_offset, 0u);
  // An empty array is accepted for ManifestMetadata, with every member taking its default.
  const auto meta = json::from_json<ManifestMetadata>("[]");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->exec_segment_vaddr, 0u);

  const auto cache = deserialize_build_record_cache(R"(["2",{"b":"2","a":"1"},"mh"])");
  ASSERT_TRUE(cache);
  // The positional form with unsorted file keys is written as an object with the keys in byte
  // order.
  EXPECT_EQ(json::to_json(*cache), R"({"version":"2","files":{"a":"1","b":"2"},"manifest_hash":"mh"})");
  EXPECT_EQ(deserialize_build_record_cache("null").error().message,
            "invalid type: null, expected struct BuildRecordCache");
}

TEST(ManifestRecords, TextsAreEscapedOnlyWhereJsonRequires) {
  BinaryManifest m;
  // The length is given explicitly so that all 9 bytes are kept exactly: control 0x01, '/', two
  // UTF-8 bytes, 0x7F, tab, quote and backslash.
  m.version = std::string("a\x01/\xC3\xA9\x7F\t\"\\", 9);
  m.binaries["k\n"] = "v";
  // Only 0x01, tab, quote and backslash are escaped, while '/', 0x7F and the UTF-8 bytes pass
  // through raw. Map keys are escaped the same way as values, as "k\n" shows.
  EXPECT_EQ(json::to_json(m),
            std::string(R"({"version":"a\u0001/)") + "\xC3\xA9\x7F" + R"(\t\"\\","binaries":{"k\n":"v"},"generated_at":""})");
}

}  // namespace
}  // namespace kavro::core
