// The signature-block record shared by function and build manifests.
#include "kavro/core/manifest_signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "kavro/core/build_manifest/manifest.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/core/manifest_cache/manifest_records.hpp"

namespace kavro::core {
namespace {

// One block, one reader: a function manifest's signature and a build manifest's are the same
// record, so both programs read it by the same rules.
static_assert(std::is_same_v<decltype(FunctionManifest::signature), decltype(BuildManifest::signature)>);

// The object form takes its keys in any order and skips unknown ones such as "extra"; the array
// form takes the five values by position.
TEST(ManifestSignatureJson, ReadsTheObjectAndTheArrayFormAlike) {
  const auto obj = json::from_json<ManifestSignature>(
      R"({"key_id":"k","pqc":"p","extra":{"x":[1]},"pqc_algorithm":"ML-DSA-65","classical":"c","classical_algorithm":"Ed25519"})");
  ASSERT_TRUE(obj.ok()) << obj.error().to_string();
  // The positional order is classical, classical_algorithm, pqc, pqc_algorithm, key_id, which is
  // also the order in which to_json writes the object's keys.
  const auto arr = json::from_json<ManifestSignature>(R"(["c","Ed25519","p","ML-DSA-65","k"])");
  ASSERT_TRUE(arr.ok()) << arr.error().to_string();
  EXPECT_EQ(*obj, *arr);
  // Writing drops the unknown "extra" key and emits keys in field order, not in the order they
  // were read.
  EXPECT_EQ(json::to_json(*obj),
            R"({"classical":"c","classical_algorithm":"Ed25519","pqc":"p","pqc_algorithm":"ML-DSA-65","key_id":"k"})");
}

// Missing-field errors point at the object's last character, e.g. column 11 of the 11-character
// {"pqc":"p"}; a four-element array is a length error, but a six-element one stops after five
// values and is reported as trailing characters instead.
TEST(ManifestSignatureJson, RefusesWithTheRecordTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"classical":"c","classical_algorithm":"a","pqc":"p","pqc_algorithm":"b"})",
       "missing field `key_id` at line 1 column 73"},
      {R"({"pqc":"p"})", "missing field `classical` at line 1 column 11"},
      {R"({"pqc":"p","pqc":"p"})", "duplicate field `pqc` at line 1 column 16"},
      {R"(["c","a","p","b"])", "invalid length 4, expected struct ManifestSignature with 5 elements at line 1 column 17"},
      {R"(["c","a","p","b","k","x"])", "trailing characters at line 1 column 22"},
      {R"({"classical":1})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"null", "invalid type: null, expected struct ManifestSignature at line 1 column 4"},
  };
  for (const auto& [text, message] : cases) {
    const auto r = json::from_json<ManifestSignature>(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
}

}  // namespace
}  // namespace kavro::core
