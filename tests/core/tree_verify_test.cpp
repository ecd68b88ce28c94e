/*
 * Tests verify_tree_with, which digests a directory tree and compares it with a build record that
 * a callback supplies in place of a registry fetch. The verify helper fixes the callback's answer
 * and checks the project and version passed to it; record_of builds the record in the structured
 * or the flat manifest form. Each fixture test starts from two files, a.txt and dir/b.txt. Cases
 * cover a full match, per-file findings in path order, exact text comparison of digests and paths,
 * empty tree or record, registry failures carried in the result and logged, a walk failure that
 * stops before the registry is asked, and request JSON parsing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_integrity_fixtures.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/tree_verify/tree_verify.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Only carried as text inside the not-found error, so it appears in registry_error and the log
// line.
constexpr std::string_view kUrl = "http://127.0.0.1:9/v1/builds/1.0?project=demo";

// Digests are compared as whole strings, so expected values must carry the same prefix the walk
// produces.
std::string tagged(const std::string& content) { return "sha256:" + sha256_hex(content); }

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  test::write_text(p, content);
}

// The flat form has no version field of its own; both forms must give the same result.
BuildRecord record_of(FileDigestMap files, std::string manifest_hash, bool flat = false) {
  BuildRecord b;
  b.version = "1.0";
  b.file_manifest_hash = std::move(manifest_hash);
  if (flat) b.file_manifest_json.form = FlatFileManifest{std::move(files)};
  else b.file_manifest_json.form = StructuredFileManifest{"1.0", std::move(files)};
  return b;
}

TreeVerifyRequest request_for(const fs::path& root) {
  TreeVerifyRequest q;
  q.root = root.native();
  q.project = "demo";
  q.binary_version = "1.0";
  return q;
}

Result<TreeVerifyResult, std::string> verify(const TreeVerifyRequest& q, Result<BuildRecord, VerifyError> answer) {
  // The EXPECTs check that the request's project and binary_version reach the fetch unchanged.
  return verify_tree_with(q, [&](const std::string& project, const std::string& version) {
    EXPECT_EQ(project, "demo");
    EXPECT_EQ(version, "1.0");
    return answer;
  });
}

// Registered total for exactly the two fixture files; any change to them changes the computed
// total.
constexpr std::string_view kTwoFileTotal = "sha256:04d4345e3c3a008a904ff2dd7b28d9d7895f962a38bee2724a3b714b0eab2d06";

class TreeVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    put(d_ / "a.txt", "A");
    put(d_ / "dir/b.txt", "B");
  }
  TempDir d_;
};

TEST_F(TreeVerify, MatchingTreeAndItsJson) {
  // Both manifest forms must yield the same fields and the same JSON, with fields in a fixed
  // order.
  for (bool flat : {false, true}) {
    auto r = verify(request_for(d_.path()),
                    record_of({{"a.txt", tagged("A")}, {"dir/b.txt", tagged("B")}}, std::string(kTwoFileTotal), flat));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->valid);
    EXPECT_TRUE(r->registry_match);
    EXPECT_EQ(r->files_checked, 2u);
    EXPECT_EQ(r->files_passed, 2u);
    EXPECT_EQ(json::to_json(*r),
              "{\"valid\":true,\"files_checked\":2,\"files_passed\":2,\"failed_files\":[],\"missing_files\":[],"
              "\"total_hash\":\"" + std::string(kTwoFileTotal) + "\",\"expected_total_hash\":\"" +
                  std::string(kTwoFileTotal) +
                  "\",\"registry_match\":true,\"project\":\"demo\",\"binary_version\":\"1.0\"}");
  }
  // The same files under another registered total: valid, but no match as a whole.
  auto other = verify(request_for(d_.path()), record_of({{"a.txt", tagged("A")}, {"dir/b.txt", tagged("B")}}, "x"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->valid);
  EXPECT_FALSE(other->registry_match);
}

TEST_F(TreeVerify, FindingsInPathOrder) {
  // c.txt is on disk but not registered (extra), dir/b.txt differs (mismatch) and gone.txt is
  // absent (missing).
  put(d_ / "dir/b.txt", "changed");
  put(d_ / "c.txt", "C");
  auto r = verify(request_for(d_.path()),
                  record_of({{"a.txt", tagged("A")}, {"dir/b.txt", tagged("B")}, {"gone.txt", tagged("G")}}, "h"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->valid);
  EXPECT_FALSE(r->registry_match);
  // files_checked counts files on disk, a.txt, c.txt and dir/b.txt, and only a.txt passes.
  EXPECT_EQ(r->files_checked, 3u);
  EXPECT_EQ(r->files_passed, 1u);
  // failed_files is sorted by path, so c.txt comes before dir/b.txt whatever the finding kind.
  EXPECT_EQ(json::to_json(r->failed_files),
            "[{\"path\":\"c.txt\",\"kind\":\"extra\",\"computed_hash\":\"" + tagged("C") +
                "\"},{\"path\":\"dir/b.txt\",\"kind\":\"mismatch\",\"computed_hash\":\"" + tagged("changed") +
                "\",\"expected_hash\":\"" + tagged("B") + "\"}]");
  EXPECT_EQ(json::to_json(r->missing_files),
            "[{\"path\":\"gone.txt\",\"kind\":\"missing\",\"expected_hash\":\"" + tagged("G") + "\"}]");
}

TEST_F(TreeVerify, DigestsAreComparedAsWholeTexts) {
  // No "sha256:" prefix, upper-case hex, or a "./" path: none of them passes.
  std::string upper = tagged("A");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = verify(request_for(d_.path()),
                  record_of({{"a.txt", upper}, {"dir/b.txt", sha256_hex("B")}, {"./dir/b.txt", tagged("B")}}, "h"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->failed_files.size(), 2u);
  EXPECT_EQ(r->failed_files[0].kind, TreeFindingKind::Mismatch);
  EXPECT_EQ(r->failed_files[1].kind, TreeFindingKind::Mismatch);
  ASSERT_EQ(r->missing_files.size(), 1u);
  EXPECT_EQ(r->missing_files[0].path, "./dir/b.txt");
}

TEST_F(TreeVerify, EmptyTreeAndEmptyRegisteredList) {
  TempDir empty;
  // An empty tree has no failed files, so it is valid even though the registered a.txt is reported
  // missing.
  auto r = verify(request_for(empty.path()), record_of({{"a.txt", tagged("A")}}, "h"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->valid);
  EXPECT_FALSE(r->registry_match);
  EXPECT_EQ(r->files_checked, 0u);
  EXPECT_EQ(r->total_hash, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(r->missing_files.size(), 1u);

  // With nothing registered, both files on disk are extras, which makes the tree invalid.
  auto none = verify(request_for(d_.path()), record_of({}, std::string(kTwoFileTotal)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->valid);
  EXPECT_FALSE(none->registry_match);
  EXPECT_EQ(none->failed_files.size(), 2u);
}

TEST_F(TreeVerify, RegistryFailuresAreReportedInTheResult) {
  test::LogRecorder logs;
  // A registry failure is not an error of the call: the walk result is still returned with no file
  // counted as passed.
  auto not_found = verify(request_for(d_.path()), make_err(VerifyError::registry_not_found(std::string(kUrl))));
  ASSERT_TRUE(not_found);
  EXPECT_EQ(json::to_json(*not_found),
            "{\"valid\":false,\"files_checked\":2,\"files_passed\":0,\"failed_files\":[],\"missing_files\":[],"
            "\"total_hash\":\"" + std::string(kTwoFileTotal) +
                "\",\"expected_total_hash\":null,\"registry_match\":false,\"registry_error\":\"not_yet_registered: " +
                std::string(kUrl) + "\",\"project\":\"demo\",\"binary_version\":\"1.0\"}");
  // A not-found answer is logged at info level, while other fetch failures below are logged as
  // warnings.
  EXPECT_EQ(test::logged(log::Level::Info, "verify_tree: registry has no build entry"),
            std::vector<std::string>{"verify_tree: registry has no build entry for 1.0 (" + std::string(kUrl) + ")"});

  auto down = verify(request_for(d_.path()), make_err(VerifyError::https_error("connection refused")));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->registry_error, "HTTPS error: connection refused");
  // No record means no expected total, so the field serialises as null.
  EXPECT_FALSE(down->expected_total_hash);
  EXPECT_EQ(down->files_passed, 0u);
  EXPECT_EQ(test::logged(log::Level::Warn),
            std::vector<std::string>{"verify_tree: registry fetch failed: HTTPS error: connection refused"});
}

TEST_F(TreeVerify, WalkFailureFailsTheVerification) {
  bool asked = false;
  // The root does not exist, so the walk fails and the result is an error instead of a report.
  const auto r = verify_tree_with(request_for(d_ / "missing"), [&](const std::string&, const std::string&) {
    asked = true;
    return Result<BuildRecord, VerifyError>(make_err(VerifyError::https_error("x")));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "verify_tree: Integrity check error: walk_file_tree: " + (d_ / "missing").native() +
                           " is not a directory");
  // The walk runs before the registry fetch, so the callback is never called.
  EXPECT_FALSE(asked);
}

TEST(TreeVerifyRequestJson, ReadsTheRequest) {
  // The unknown "extra" field is ignored, and omitted lists are read as empty.
  auto full = json::from_json<TreeVerifyRequest>(
      R"({"root":"/r","include_roots":["a"],"exempt_dirs":["d"],"exempt_extensions":["pyc"],"project":"p",)"
      R"("binary_version":"1","extra":{"x":[1]}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->include_roots, std::vector<std::string>{"a"});
  auto minimal = json::from_json<TreeVerifyRequest>(R"({"root":"/r","project":"p","binary_version":"1"})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->exempt_dirs.empty());
  struct Case {
    std::string text, error;
  };
  // Each bad input must fail with a text starting with the given prefix; missing, duplicate,
  // null-list and trailing-text cases are covered.
  for (const Case& c : std::vector<Case>{
           {"{}", "missing field `root` at line 1 column 2"},
           {R"({"root":"/r","root":"/s","project":"p","binary_version":"1"})", "duplicate field `root`"},
           {R"({"root":"/r","include_roots":null,"project":"p","binary_version":"1"})", "invalid type: null"},
           {R"({"root":"/r","project":"p","binary_version":"1"} x)", "trailing characters"},
       }) {
    auto r = json::from_json<TreeVerifyRequest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace kavro::core
