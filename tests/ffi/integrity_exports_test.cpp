/*
 * Tests the agent-integrity exports against a small tree of files. manifest_json builds a manifest
 * whose hash is the SHA-256 hex of the file digests joined in path order. The fixture creates a
 * handle with debug logging and writes two files under "agent", recording each file's digest in
 * files_. It then clears the log, so each test sees only its own lines. check and check_available
 * wrap the two exports and return the result JSON, or "code N" when the export returns a non-zero
 * code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kavro/core/digest.hpp"
#include "kavro_verify.h"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// std::map walks paths in sorted order, so with the default tree the hash is sha256_hex(digest of
// "a.py" + digest of "pkg/b.py"); a non-empty hash_override replaces it, and with_hash false
// leaves the field out.
std::string manifest_json(const std::map<std::string, std::string>& files, const std::string& hash_override = "",
                          bool with_hash = true) {
  std::string concatenated, members;
  for (const auto& [path, digest] : files) {
    concatenated += digest;
    if (!members.empty()) members += ",";
    members += "\"" + path + "\":\"" + digest + "\"";
  }
  std::string out = R"({"version":"1.0.0","generated_at":"2026-01-01T00:00:00Z","files":{)" + members + "}";
  if (with_hash) out += R"(,"manifest_hash":")" + (hash_override.empty() ? core::sha256_hex(concatenated) : hash_override) + "\"";
  return out + "}";
}

class IntegrityExports : public ::testing::Test {
 public:
  void SetUp() override {
    data_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", (dir_ / "data").c_str());
    filter_ = std::make_unique<ScopedEnv>("KAVRO_LOG", "debug");
    handle_ = kavro_verify_init();
    ASSERT_NE(handle_, nullptr);
    root_ = dir_ / "agent";
    reset_tree();
    // log_ already exists before SetUp runs, so it records init's lines, which are then dropped
    // here.
    log_.clear();
  }
  // Clearing files_ and deleting the whole root lets each row start from exactly the two default
  // files.
  void reset_tree() {
    files_.clear();
    fs::remove_all(root_);
    write("a.py", "print('a')\n");
    write("pkg/b.py", "B = 1\n");
  }
  void TearDown() override { kavro_verify_destroy(handle_); }

  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    test::write_text(root_ / rel, content);
    // Rewriting a file also updates its recorded digest, so a manifest built afterwards matches
    // the new content.
    files_[rel] = core::sha256_hex(content);
  }

  // Runs the check and returns its JSON, or "code N" when it fails.
  std::string check(const std::string& manifest, uint32_t spot = 0, const char* root = nullptr) {
    uint8_t* out = nullptr;
    size_t len = 0;
    // A null root selects the fixture's tree; passing one lets a test supply a path of its own.
    const std::string r = root ? root : root_.string();
    const int32_t rc = kavro_verify_check_agent_integrity(handle_, reinterpret_cast<const uint8_t*>(manifest.data()),
                                                          manifest.size(), r.c_str(), spot, &out, &len);
    if (rc != 0) {
      // A failing call must leave the output pointer unset.
      EXPECT_EQ(out, nullptr);
      return "code " + std::to_string(rc);
    }
    std::string json(reinterpret_cast<char*>(out), len);
    kavro_verify_free(out);
    return json;
  }
  std::string check_available(const std::string& manifest, bool partial, const std::string& root) {
    uint8_t* out = nullptr;
    size_t len = 0;
    const int32_t rc = kavro_verify_check_agent_integrity_available(
        handle_, reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size(), root.c_str(), partial, &out, &len);
    if (rc != 0) return "code " + std::to_string(rc);
    std::string json(reinterpret_cast<char*>(out), len);
    kavro_verify_free(out);
    return json;
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> data_, filter_;
  LogCapture log_;
  KavroVerifyHandle* handle_ = nullptr;
  fs::path root_;
  std::map<std::string, std::string> files_;
};

// check with a spot count of 0 and check_available with partial false must produce the same exact
// JSON for a matching tree.
TEST_F(IntegrityExports, MatchingTreeGivesTheExactResult) {
  const std::string expected =
      R"({"integrity_valid":true,"total_files":2,"files_checked":2,"files_passed":2,"files_failed":0,)"
      R"("files_missing":0,"files_unexpected":0,"failure_reason":"","files_found":2,"partial_check":false,)"
      R"("per_file_results":{"a.py":"passed","pkg/b.py":"passed"},"unexpected_files":[]})";
  const std::string m = manifest_json(files_);
  EXPECT_EQ(check(m), expected);
  EXPECT_TRUE(log_.contains("kavro_verify_check_agent_integrity called (manifest_len=" + std::to_string(m.size()) +
                            ", spot_check=0)"));
  EXPECT_EQ(check_available(m, false, root_.string()), expected);
  EXPECT_TRUE(log_.contains("kavro_verify_check_agent_integrity_available called (manifest_len=" +
                            std::to_string(m.size()) + ", partial=false)"));
}

TEST_F(IntegrityExports, FindingsAreReportedInTheJson) {
  struct Row {
    const char* name;
    std::function<std::string(IntegrityExports&)> setup;  // returns the manifest
    std::vector<std::string> expect;                      // substrings of the result
  };
  // Every row's setup starts from reset_tree's two files and returns the manifest to check; the
  // prefixed row shows that a "sha256:" prefix on the hash is accepted.
  const Row rows[] = {
      {"modified", [](auto& t) { auto m = manifest_json(t.files_); t.write("pkg/b.py", "B = 2\n"); return m; },
       {R"("integrity_valid":false)", R"("failure_reason":"modified")", R"("pkg/b.py":"failed")"}},
      {"missing", [](auto& t) { fs::remove(t.root_ / "a.py"); return manifest_json(t.files_); },
       {R"("failure_reason":"missing")", R"("a.py":"missing")", R"("files_found":1)"}},
      {"unexpected",
       [](auto& t) {
         auto m = manifest_json(t.files_);
         // Of these six files only pkg/new.py is reported; files under __pycache__, venv or
         // egg-info directories, a non-Python file and an upper-case ".PY" extension are not
         // counted.
         for (const char* f : {"pkg/new.py", "pkg/__pycache__/c.py", "venv/d.py", "x.egg-info/e.py", "notes.txt", "M.PY"}) {
           fs::create_directories((t.root_ / f).parent_path());
           test::write_text(t.root_ / f, "x");
         }
         return m;
       },
       {R"("failure_reason":"unexpected")", R"("unexpected_files":["pkg/new.py"])", R"("files_unexpected":1)"}},
      {"upper-case manifest hash",
       [](auto& t) {
         std::string h = core::sha256_hex(t.files_["a.py"] + t.files_["pkg/b.py"]);
         // Upper-casing the hash makes the manifest fail with "manifest" and no files checked, so
         // the hash comparison is case-sensitive.
         std::transform(h.begin(), h.end(), h.begin(), ::toupper);
         return manifest_json(t.files_, h);
       },
       {R"("failure_reason":"manifest")", R"("files_checked":0)", R"("per_file_results":{})"}},
      {"prefixed manifest hash",
       [](auto& t) { return manifest_json(t.files_, "sha256:" + core::sha256_hex(t.files_["a.py"] + t.files_["pkg/b.py"])); },
       {R"("integrity_valid":true)"}},
      {"paths outside the root",
       [](auto& t) {
         // outside.py exists beside the root with the matching digest, yet both escaping paths
         // come back "unreadable", so no file is read outside the root.
         test::write_text(t.dir_ / "outside.py", "x");
         auto files = t.files_;
         files["../outside.py"] = core::sha256_hex("x");
         files["/etc/hostname"] = core::sha256_hex("x");
         return manifest_json(files);
       },
       {R"("../outside.py":"unreadable")", R"("/etc/hostname":"unreadable")", R"("failure_reason":"modified")"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_tree();
    const std::string json = check(row.setup(*this));
    for (const auto& s : row.expect) EXPECT_NE(json.find(s), std::string::npos) << s << "\n" << json;
  }
}

TEST_F(IntegrityExports, SpotAndPartialChecks) {
  const std::string m = manifest_json(files_);
  // A spot count of 1000 exceeds the two files, so both are checked; a count of 1 checks exactly
  // one.
  const std::string all = check(m, 1000);
  EXPECT_NE(all.find(R"("files_checked":2)"), std::string::npos) << all;
  EXPECT_NE(check(m, 1).find(R"("files_checked":1)"), std::string::npos);

  // In a partial check the removed file is still counted as missing, but integrity stays valid.
  fs::remove(root_ / "pkg/b.py");
  const std::string partial = check_available(m, true, root_.string());
  EXPECT_NE(partial.find(R"("integrity_valid":true)"), std::string::npos) << partial;
  EXPECT_NE(partial.find(R"("partial_check":true)"), std::string::npos);
  EXPECT_NE(partial.find(R"("pkg/b.py":"missing")"), std::string::npos);
  EXPECT_NE(partial.find(R"("files_missing":1)"), std::string::npos);
}

// A host reaching the export through a foreign-function interface may pass any byte for the
// flag; every non-zero byte is true, for the check and for the entry line alike.
TEST_F(IntegrityExports, AnyNonZeroPartialByteSelectsThePartialCheck) {
  const std::string m = manifest_json(files_);
  fs::remove(root_ / "pkg/b.py");
  const struct {
    uint8_t partial;
    bool expect_partial;
  } rows[] = {{0, false}, {1, true}, {2, true}, {0x80, true}, {0xff, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.partial));
    log_.clear();
    uint8_t* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(kavro_verify_check_agent_integrity_available(handle_, reinterpret_cast<const uint8_t*>(m.data()), m.size(),
                                                           root_.c_str(), row.partial, &out, &len),
              0);
    const std::string json(reinterpret_cast<char*>(out), len);
    kavro_verify_free(out);
    const std::string flag = row.expect_partial ? "true" : "false";
    EXPECT_NE(json.find("\"partial_check\":" + flag), std::string::npos) << json;
    // Without the partial check the same missing file makes integrity fail.
    EXPECT_NE(json.find(row.expect_partial ? R"("integrity_valid":true)" : R"("integrity_valid":false)"),
              std::string::npos)
        << json;
    EXPECT_TRUE(log_.contains("kavro_verify_check_agent_integrity_available called (manifest_len=" +
                              std::to_string(m.size()) + ", partial=" + flag + ")"));
  }
}

// A symbolic-link loop in the agent root cannot hold the check up.
TEST_F(IntegrityExports, LinkLoopsEndQuickly) {
  // Each link points back at the root itself, so following links without a guard would never
  // finish the walk.
  for (int i = 0; i < 4; ++i) fs::create_directory_symlink(".", root_ / ("loop" + std::to_string(i)));
  // Four loops followed would make the walk exponential: it would not end within any limit, so
  // a generous one tells that apart on however loaded a machine.
  const auto start = std::chrono::steady_clock::now();
  const std::string json = check_available(manifest_json(files_), true, root_.string());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_NE(json.find(R"("integrity_valid":true)"), std::string::npos) << json;
}

TEST_F(IntegrityExports, ArgumentAndManifestFailures) {
  const std::string m = manifest_json(files_);
  uint8_t* out = nullptr;
  size_t len = 0;
  // A null handle fails with -1, and so does a null manifest in the available variant.
  EXPECT_EQ(kavro_verify_check_agent_integrity(nullptr, reinterpret_cast<const uint8_t*>(m.data()), m.size(),
                                               root_.c_str(), 0, &out, &len),
            -1);
  EXPECT_TRUE(log_.contains("kavro_verify_check_agent_integrity: invalid arguments"));
  EXPECT_EQ(kavro_verify_check_agent_integrity_available(handle_, nullptr, 0, root_.c_str(), true, &out, &len), -1);
  EXPECT_TRUE(log_.contains("kavro_verify_check_agent_integrity_available: invalid arguments"));

  log_.clear();
  const std::string no_hash = manifest_json(files_, "", false);
  EXPECT_EQ(check(no_hash), "code -4");
  // The reported column equals the manifest length, so the missing field is noticed at the end of
  // the input.
  EXPECT_TRUE(log_.contains("Failed to parse manifest: missing field `manifest_hash` at line 1 column " +
                            std::to_string(no_hash.size())));
  // Trailing text after the object is rejected with -4, and so is an object of the wrong shape.
  EXPECT_EQ(check(m + " x"), "code -4");
  EXPECT_EQ(check(R"({"version":1})"), "code -4");

  log_.clear();
  // A root that is not valid UTF-8 fails with -1 and logs nothing beyond the entry line, which is
  // written at debug level.
  EXPECT_EQ(check(m, 0, "/tmp/\xff\xfe"), "code -1");
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);  // the entry line only
  EXPECT_EQ(lines[0].level, KAVRO_VERIFY_LOG_DEBUG);
}

}  // namespace
}  // namespace kavro
