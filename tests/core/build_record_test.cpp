/*
 * Checks how build_record_from_json reads a build record. It accepts an object whose file manifest
 * is either a flat name-to-digest map or a version-and-files object, and it also accepts a
 * positional array. Malformed input is refused with an exact message. Most cases start from the
 * shared kHead members and add only what they vary.
 */
#include "kavro/core/registry/build_record.hpp"

#include <gtest/gtest.h>

namespace kavro::core {
namespace {

// These are the five leading members, with no braces and no manifest. Callers prefix "{" and
// append the rest; leaving file_manifest_json out is refused, as a case below shows.
constexpr const char* kHead =
    R"("build_id":"b1","version":"1.0.0","build_hash":"bh","file_manifest_hash":"fmh","file_manifest_count":2)";

TEST(BuildRecordJson, ReadsEitherManifestFormAndTheOptionalMembers) {
  const auto flat = build_record_from_json(std::string("{") + kHead +
                                           R"(,"file_manifest_json":{"b.py":"2","a.py":"1"},"source_repo":null})");
  ASSERT_TRUE(flat) << flat.error().to_string();
  EXPECT_EQ(flat->file_manifest_json.files(), (FileDigestMap{{"a.py", "1"}, {"b.py", "2"}}));
  // A null source_repo reads as absent, and a missing registered_at reads as 0; a negative value
  // such as -5 is kept below.
  EXPECT_FALSE(flat->source_repo);
  EXPECT_EQ(flat->registered_at, 0);

  const auto structured = build_record_from_json(
      std::string("{") + kHead +
      R"(,"file_manifest_json":{"version":"1","files":{"a.py":"1"}},"includes_modules":["m"],"registered_at":-5})");
  ASSERT_TRUE(structured);
  EXPECT_EQ(structured->file_manifest_json.files(), (FileDigestMap{{"a.py", "1"}}));
  EXPECT_EQ(structured->registered_at, -5);

  // The array form is positional: id, version, build hash, manifest hash, count, then manifest.
  // Five elements are refused against the full eleven, while these six read.
  const auto array = build_record_from_json(R"(["b1","1.0.0","bh","fmh",2,{"a.py":"1"}])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->build_id, "b1");
}

TEST(BuildRecordJson, Refusals) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::string head = std::string("{") + kHead;
  // A null includes_modules or status is refused rather than taken as absent, and a count of 2.5
  // is refused as not an i32.
  const Case cases[] = {
      {R"({"version":"1"})", "missing field `build_id`"},
      {head + "}", "missing field `file_manifest_json`"},
      {head + R"(,"file_manifest_json":7})", "data did not match any variant of untagged enum FileManifest"},
      {head + R"(,"file_manifest_json":{},"includes_modules":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"file_manifest_json":{},"status":null})", "invalid type: null, expected a string"},
      {R"({"build_id":"b1","version":"1.0.0","build_hash":"bh","file_manifest_hash":"fmh","file_manifest_count":2.5})",
       "invalid type: floating point `2.5`, expected i32"},
      {R"(["b1","1.0.0","bh","fmh",2])", "invalid length 5, expected struct BuildRecord with 11 elements"},
  };
  for (const auto& c : cases) {
    const auto r = build_record_from_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace kavro::core
