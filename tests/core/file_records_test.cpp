/*
 * Checks the JSON forms of the file-integrity records. It reads an agent manifest and pins the
 * reader's exact error texts, writes an integrity result, and round-trips a check summary as a
 * member of a larger object. It also covers the three-way choice a registry manifest makes between
 * a structured form, a flat path-to-digest map and refusal. The expected strings fix member order,
 * key spellings and error wording, so a change to any of them fails here.
 */
#include "kavro/core/file_integrity/file_records.hpp"

#include <gtest/gtest.h>

namespace kavro::core {
namespace {

// Unknown members are skipped however deeply nested, and members may come in any order; the checks
// below cover only the four members the manifest keeps.
TEST(FileManifestJson, ReadsTheFourMembers) {
  const auto m = deserialize_file_manifest(
      R"( {"extra":[1,{"x":null}],"version":"1.2","generated_at":"now",
           "files":{"b.py":"old","a.py":"1","b.py":"new"},"manifest_hash":"sha256:ab"} )");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, "1.2");
  EXPECT_EQ(m->generated_at, "now");
  EXPECT_EQ(m->manifest_hash, "sha256:ab");
  EXPECT_EQ(m->files, (FileDigestMap{{"a.py", "1"}, {"b.py", "new"}}));  // a repeated path keeps its last digest

  // Empty strings and an empty files map are accepted: no member has to be non-empty.
  const auto empty = deserialize_file_manifest(R"({"version":"","generated_at":"","files":{},"manifest_hash":""})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
}

TEST(FileManifestJson, RefusalsCarryTheReaderText) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each text names the fault and where the reader stopped. Column 45 in the first case is the
  // object's closing brace, where the absent member is noticed; empty input reports column 0.
  const Case cases[] = {
      {R"({"version":"1","generated_at":"t","files":{}})", "missing field `manifest_hash` at line 1 column 45"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":1,"generated_at":"t","files":{},"manifest_hash":"h"})",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":"1","generated_at":"t","files":[],"manifest_hash":"h"})",
       "invalid type: sequence, expected a map at line 1 column 42"},
      {R"({"version":"1","generated_at":"t","files":{},"manifest_hash":"h"} x)", "trailing characters at line 1 column 67"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto m = deserialize_file_manifest(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().to_string(), c.error) << c.json;
  }
}

// Per-file entries are given out of path order and one unexpected name holds quotes, so the
// expected text shows both the sorting and the escaping of the writer.
FileCheckResult sample_result() {
  FileCheckResult r;
  r.valid = false;
  r.total_files = 3;
  r.files_checked = 3;
  r.files_passed = 1;
  r.files_failed = 1;
  r.files_missing = 1;
  r.files_unexpected = 2;
  r.failure_reason = "modified";
  r.files_found = 2;
  r.per_file_results = {{"b.py", FileCheckStatus::Unreadable}, {"a.py", FileCheckStatus::Passed},
                        {"c/d.py", FileCheckStatus::Missing}};
  r.unexpected_files = {"z.py", "y/\"q\".py"};
  return r;
}

// per_file_results comes out sorted by path, while unexpected_files keeps the order it was given
// in; statuses are written as lower-case words.
TEST(AgentIntegrityResultJson, IsCompactWithTheIntegrityValidKey) {
  EXPECT_EQ(serialize_agent_integrity_result(sample_result()),
            R"({"integrity_valid":false,"total_files":3,"files_checked":3,"files_passed":1,"files_failed":1,)"
            R"("files_missing":1,"files_unexpected":2,"failure_reason":"modified","files_found":2,)"
            R"("partial_check":false,"per_file_results":{"a.py":"passed","b.py":"unreadable","c/d.py":"missing"},)"
            R"("unexpected_files":["z.py","y/\"q\".py"]})");
  // Even a default result writes every member, with zero counts and empty collections.
  FileCheckResult passed;
  passed.valid = true;
  passed.partial_check = true;
  EXPECT_EQ(serialize_agent_integrity_result(passed),
            R"({"integrity_valid":true,"total_files":0,"files_checked":0,"files_passed":0,"files_failed":0,)"
            R"("files_missing":0,"files_unexpected":0,"failure_reason":"","files_found":0,"partial_check":true,)"
            R"("per_file_results":{},"unexpected_files":[]})");
}

// The summary is written under two keys of one object, with the empty optional written as null,
// and is then read back key by key.
TEST(FileCheckSummaryJson, RoundTripsAsAMemberAndDefaultsTheLists) {
  const FileCheckSummary summary = map_file_statuses(sample_result());
  EXPECT_EQ(summary.per_file_results.at("b.py"), "unreadable");

  std::string doc;
  json::Writer w(doc);
  w.begin_object();
  serialize_file_check_summary(w, "full", summary);
  serialize_file_check_summary(w, "spot", std::nullopt);
  w.end_object();
  EXPECT_TRUE(doc.starts_with(R"({"full":{"valid":false,"total_files":3,)")) << doc;
  EXPECT_TRUE(doc.ends_with(R"(,"spot":null})")) << doc;

  json::Reader r(doc);
  std::optional<FileCheckSummary> full, spot;
  // next_key sets more to false at the closing brace, which ends the map with success; begin_value
  // has to be called before each member's value is read.
  ASSERT_TRUE(r.read_map("a map", [&](json::MapAccess& m) {
    for (;;) {
      std::string_view k;
      bool more = false;
      if (!m.next_key(k, more)) return false;
      if (!more) return true;
      const bool is_full = k == "full";
      if (!m.begin_value()) return false;
      if (!deserialize_file_check_summary(r, is_full ? full : spot)) return false;
    }
  })) << r.error().to_string();
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, summary);
  EXPECT_FALSE(spot);

  // The two lists may be missing; status texts are taken as they stand.
  auto lean = json::from_json<FileCheckSummary>(
      R"({"valid":true,"total_files":1,"files_checked":1,"files_passed":1,"files_failed":0,"files_missing":0,)"
      R"("files_unexpected":0,"failure_reason":"","files_found":1,"partial_check":false,"per_file_results":{"a":"odd"}})");
  ASSERT_TRUE(lean) << lean.error().to_string();
  EXPECT_EQ(lean->per_file_results.at("a"), "odd");
  EXPECT_TRUE(lean->unexpected_files.empty());
  // Apart from the two lists, every member is required, and the message names the first absent one
  // in member order.
  auto short_one = json::from_json<FileCheckSummary>(R"({"valid":true,"total_files":1})");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message, "missing field `files_checked`");
}

TEST(RegistryFileManifestJson, StructuredThenFlatThenRefused) {
  struct Case {
    const char* json;
    int form;  // 0 structured, 1 flat, -1 refused, -2 refused when read from text (a parsed value holds no duplicates)
    FileDigestMap files;
  };
  const Case cases[] = {
      {R"({"version":"1","files":{"a.py":"h"},"other":3})", 0, {{"a.py", "h"}}},
      {R"({"a.py":"h1","b.py":"h2","a.py":"h3"})", 1, {{"a.py", "h3"}, {"b.py", "h2"}}},
      // Without both members an object of texts is a flat list, never an empty structured one.
      {R"({"version":"1","a.py":"h"})", 1, {{"a.py", "h"}, {"version", "1"}}},
      {R"({})", 1, {}},
      {R"({"version":1,"a.py":"h"})", -1, {}},
      {R"({"version":"1","files":{"a":"h"},"files":{}})", -2, {}},
      {R"([])", -1, {}},
      {R"("text")", -1, {}},
      {R"(7)", -1, {}},
  };
  // Each case is read twice: straight from text, and from a json::Value parsed first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto from_text = json::from_json<RegistryFileManifest>(c.json);
    auto value = json::from_json<json::Value>(c.json);
    ASSERT_TRUE(value);
    const auto from_value = deserialize_registry_file_manifest(*value);
    // A refusal from text carries the message and a position, so only its start is compared; from
    // a Value the error is the bare message.
    if (c.form < 0) {
      ASSERT_FALSE(from_text);
      EXPECT_TRUE(from_text.error().to_string().starts_with(
          "data did not match any variant of untagged enum FileManifest"));
      // A duplicate key does not survive into the Value, so reading the Value may succeed for this
      // case.
      if (c.form == -2) continue;
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_value.error(), "data did not match any variant of untagged enum FileManifest");
      continue;
    }
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    ASSERT_TRUE(from_value);
    EXPECT_EQ(from_text->form.index(), static_cast<std::size_t>(c.form));
    EXPECT_EQ(from_value->form.index(), static_cast<std::size_t>(c.form));
    // files() gives the digest map for either form; in the flat form every member counts as a
    // path, including version.
    EXPECT_EQ(from_text->files(), c.files);
  }
}

}  // namespace
}  // namespace kavro::core
