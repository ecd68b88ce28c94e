/*
 * Tests the C exports that save, load and check for the signed manifest cache, using a real handle
 * whose data and cache directories point into a temporary directory. The fixture sets
 * KAVRO_DATA_DIR and XDG_CACHE_HOME under that directory and turns on debug logging. It then
 * creates a handle and gives it a signing key, so each test starts with a key and no cache file.
 * Tests go through the save() and load() wrappers. They then read or edit the cache file on disk
 * directly, to check its layout, its signature, and which return code and log line each kind of
 * damage produces.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kavro/common/hex.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/manifest_cache/signed_manifest_cache.hpp"
#include "kavro/crypto/ed25519.hpp"
#include "kavro_verify.h"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// The binaries map lists "b" before "a", so the round-trip test can see that the saved and loaded
// forms put "a" first.
const std::string kBinary = R"({"version":"1","binaries":{"b":"h2","a":"h1"}})";
// The function entry carries a first_bytes member and the manifest carries its own signature; the
// loaded entry for "f" keeps only name, offset, size and hash, as
// KeepsFunctionManifestAndBuildSummary checks.
const std::string kFunctions =
    R"({"version":"1","target":"x86_64-unknown-linux-gnu","binary_hash":"bh","binary_version":"1",)"
    R"("generated_at":"g","functions":{"f":{"name":"f","offset":16,"size":4,"hash":"fh","first_bytes":""}},)"
    R"("manifest_hash":"mh","signature":["c","Ed25519","p","ML-DSA-65","k"]})";
// The file map is given with "z.py" before "a.py", plus an extra "unknown" member. The loaded
// build record keeps only version, the files map in sorted order, and file_manifest_hash under the
// name manifest_hash.
const std::string kBuildRecord =
    R"({"build_id":"b1","version":"1.0.0","build_hash":"bh","file_manifest_hash":"fmh","file_manifest_count":2,)"
    R"("file_manifest_json":{"z.py":"2","a.py":"1"},"status":"active","unknown":[1]})";

// Views the string's characters as bytes without copying, so the pointer is only valid while the
// string lives; every caller passes a global or a local that outlives the call.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class ManifestCacheExports : public ::testing::Test {
 public:
  // The environment is set before the handle is created and kept alive by the members below for
  // the whole test. The log is cleared last, so lines from init and key generation cannot satisfy
  // a later log check.
  void SetUp() override {
    data_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", (dir_ / "data").c_str());
    xdg_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (dir_ / "xdg").c_str());
    filter_ = std::make_unique<ScopedEnv>("KAVRO_LOG", "debug");
    handle_ = kavro_verify_init();
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(kavro_verify_generate_key(handle_), 0);
    log_.clear();
  }
  void TearDown() override { kavro_verify_destroy(handle_); }

  // This is where the library writes the cache under XDG_CACHE_HOME; tests read, edit, remove or
  // replace this path directly.
  fs::path file() const { return dir_ / "xdg/kavro-verify/manifest_cache.signed"; }

  // Each optional part that is left out is passed as a null pointer with length zero. The save log
  // then reports it as absent, for example has_functions=false.
  int32_t save(const std::string& binary, const std::string* functions = nullptr, const std::string* build = nullptr) {
    return kavro_verify_save_manifest_cache(handle_, bytes(binary), binary.size(), functions ? bytes(*functions) : nullptr,
                                            functions ? functions->size() : 0, build ? bytes(*build) : nullptr,
                                            build ? build->size() : 0);
  }
  // The loaded JSON, or "code N".
  std::string load() {
    // Starts as null so that a failing load can be checked to have left the output pointer null.
    uint8_t* out = nullptr;
    size_t len = 0;
    const int32_t rc = kavro_verify_load_manifest_cache(handle_, &out, &len);
    // On failure the return code becomes the text "code N", so table rows can compare one string
    // for both success and failure.
    if (rc != 0) {
      EXPECT_EQ(out, nullptr);
      return "code " + std::to_string(rc);
    }
    // The bytes are copied before the buffer goes back through kavro_verify_free, since the
    // returned memory belongs to the library.
    std::string json(reinterpret_cast<char*>(out), len);
    kavro_verify_free(out);
    return json;
  }
  // Replaces only the first occurrence of the text. The assertion makes a row whose pattern is
  // missing fail, instead of loading an undamaged file and giving a confusing result.
  void edit(const std::string& from, const std::string& to) {
    std::string text = test::read_text(file());
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    test::write_text(file(), text);
  }

  // Declared first, so the temporary directory is built before, and destroyed after, the
  // environment guards that point into it.
  TempDir dir_;
  std::unique_ptr<ScopedEnv> data_, xdg_, filter_;
  LogCapture log_;
  KavroVerifyHandle* handle_ = nullptr;
};

TEST_F(ManifestCacheExports, SaveThenLoadRoundTrips) {
  // Wall-clock seconds since the epoch, the same unit as cached_at, read before and after the save
  // to bracket the stamp.
  const auto wall_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // Nothing exists yet, because the fixture's cache directory is new for every test.
  EXPECT_FALSE(kavro_verify_manifest_cache_exists());
  const auto before_save = wall_seconds();
  ASSERT_EQ(save(kBinary), 0);
  const auto after_save = wall_seconds();
  // binaries=2 counts the entries of the binaries map in kBinary.
  EXPECT_TRUE(log_.contains_prefix("kavro_verify_save_manifest_cache: saved signed manifest cache, cache_dir=" +
                                   (dir_ / "xdg/kavro-verify").string() +
                                   ", binaries=2, has_functions=false, has_build=false"));
  EXPECT_TRUE(kavro_verify_manifest_cache_exists());
  const std::string text = test::read_text(file());
  // The file on disk is pretty-printed with two-space indentation and sorted keys, so "a" comes
  // first even though kBinary lists "b" first.
  EXPECT_TRUE(text.starts_with("{\n  \"binary_manifest\": {\n    \"version\": \"1\",\n    \"binaries\": {\n      \"a\"")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  // The loaded form is compact JSON. generated_at, which the input lacks, comes back as an empty
  // string, and the optional parts that were not given come back as null.
  const std::string json = load();
  const std::string prefix =
      R"({"binary_manifest":{"version":"1","binaries":{"a":"h1","b":"h2"},"generated_at":""},)"
      R"("function_manifest":null,"build_record":null,"cached_at":)";
  ASSERT_TRUE(json.starts_with(prefix)) << json;
  // The version and target stored here are what load compares with the current values; changing
  // either one gives code -10 in TamperingAndDamageAreRefused.
  EXPECT_NE(json.find(R"("verify_version":"3.7.0","target":"x86_64-unknown-linux-gnu","public_key_fingerprint":")"),
            std::string::npos);
  EXPECT_TRUE(log_.contains_prefix("kavro_verify_load_manifest_cache: loaded valid cache, cached_at="));
  EXPECT_TRUE(log_.contains_prefix("Loaded verified manifest cache for offline L1, cached_at="));

  // The signature verifies independently: Ed25519 by the agent key over the cache digest.
  auto cache = core::deserialize_signed_manifest_cache(json);
  ASSERT_TRUE(cache);
  // Stamped while it was saved, however long that took.
  EXPECT_GE(cache->cached_at, before_save);
  EXPECT_LE(cache->cached_at, after_save);
  // 64 bytes is the size of an Ed25519 signature.
  EXPECT_EQ(cache->signature.size(), 64u);
  uint8_t* pub = nullptr;
  size_t pub_len = 0;
  ASSERT_EQ(kavro_verify_get_ed25519_public_key(handle_, &pub, &pub_len), 0);
  const std::vector<uint8_t> pk(pub, pub + pub_len);
  kavro_verify_free(pub);
  // The fingerprint is the SHA-256 hex digest of the raw Ed25519 public key bytes returned by the
  // export.
  EXPECT_EQ(cache->public_key_fingerprint, core::sha256_hex(pk));
  const auto ok = crypto::ed25519_verify(pk, core::manifest_cache_digest(*cache), cache->signature);
  // The outer result says whether verification could run at all; the inner bool, checked next, is
  // the verdict.
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

TEST_F(ManifestCacheExports, KeepsFunctionManifestAndBuildSummary) {
  ASSERT_EQ(save(kBinary, &kFunctions, &kBuildRecord), 0);
  const std::string json = load();
  // first_bytes from kFunctions is gone from the loaded entry.
  EXPECT_NE(json.find(R"("functions":{"f":{"name":"f","offset":16,"size":4,"hash":"fh"}})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("build_record":{"version":"1.0.0","files":{"a.py":"1","z.py":"2"},"manifest_hash":"fmh"})"),
            std::string::npos)
      << json;

  // Unreadable optional members are left out with a WARN line; the save goes on.
  const std::string not_json = "not json";
  // Index 12 is the byte right after the 12 characters {"version":" and 0xff can never appear in
  // UTF-8, which explains the error text checked below.
  const std::string bad_utf8 = "{\"version\":\"\xff\"}";
  log_.clear();
  ASSERT_EQ(save(kBinary, &not_json, &bad_utf8), 0);
  // The function manifest is valid UTF-8 but not JSON, so it fails at parsing. The build record
  // fails the UTF-8 check before it is ever parsed.
  EXPECT_TRUE(log_.contains_prefix("kavro_verify_save_manifest_cache: invalid function manifest JSON: expected ident at line 1 column 2"));
  EXPECT_TRUE(log_.contains("kavro_verify_save_manifest_cache: invalid build record UTF-8: invalid utf-8 sequence of 1 bytes from index 12"));
  const std::string reloaded = load();
  // The new save replaced the earlier cache that held both parts, so both now load as null.
  EXPECT_NE(reloaded.find(R"("function_manifest":null,"build_record":null)"), std::string::npos) << reloaded;
}

TEST_F(ManifestCacheExports, TamperingAndDamageAreRefused) {
  // Each row holds a trace name, damage applied to a freshly saved file, the expected load() text,
  // and a log line prefix that must appear.
  struct Row {
    const char* name;
    std::function<void(ManifestCacheExports&)> damage;
    std::string result;
    std::string line;
  };
  // Codes as these rows fix them: -9 for a signature, fingerprint or signature length that does
  // not check out, -10 for another version or target, -7 for a file that cannot be read or parsed,
  // and -8 for no file. Prefixing "00" to the hex signature makes it decode to 65 bytes. Inserting
  // a 1 before the cached_at number changes its value but keeps the JSON valid.
  const Row rows[] = {
      {"edited cached_at", [](auto& t) { t.edit("\"cached_at\": ", "\"cached_at\": 1"); }, "code -9",
       "kavro_verify_load_manifest_cache: SIGNATURE INVALID - possible tampering!"},
      {"edited binaries entry", [](auto& t) { t.edit("\"h1\"", "\"h9\""); }, "code -9",
       "Manifest cache signature verification FAILED - possible tampering"},
      {"edited fingerprint", [](auto& t) { t.edit("\"public_key_fingerprint\": \"", "\"public_key_fingerprint\": \"0"); },
       "code -9", "Manifest cache: fingerprint mismatch (expected 0"},
      {"short signature", [](auto& t) { t.edit("\"signature\": \"", "\"signature\": \"00"); }, "code -9",
       "Manifest cache: invalid signature length (65)"},
      {"other version", [](auto& t) { t.edit("\"3.7.0\"", "\"3.6.9\""); }, "code -10",
       "kavro_verify_load_manifest_cache: version mismatch (cached=3.6.9, current=3.7.0)"},
      {"other target", [](auto& t) { t.edit("x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu"); }, "code -10",
       "kavro_verify_load_manifest_cache: target mismatch (cached=aarch64-unknown-linux-gnu, current=x86_64-unknown-linux-gnu)"},
      {"truncated", [](auto& t) { test::write_text(t.file(), test::read_text(t.file()).substr(0, 30)); }, "code -7",
       "kavro_verify_load_manifest_cache: error: Failed to load cache: EOF while parsing"},
      {"signature not hex", [](auto& t) { t.edit("\"signature\": \"", "\"signature\": \"zz"); }, "code -7",
       "kavro_verify_load_manifest_cache: error: Failed to load cache: Invalid character 'z' at position 0"},
      {"no signature member", [](auto& t) { t.edit("\"signature\"", "\"signed\""); }, "code -7",
       "kavro_verify_load_manifest_cache: error: Failed to load cache: missing field `signature`"},
      {"no file", [](auto& t) { fs::remove(t.file()); }, "code -8", "kavro_verify_load_manifest_cache: no cache found"},
      {"a directory in its place", [](auto& t) { fs::remove(t.file()); fs::create_directory(t.file()); }, "code -7",
       "kavro_verify_load_manifest_cache: error: Failed to load cache: Is a directory (os error 21)"},
  };
  // Each row starts from a fresh save. remove_all also clears the directory the last row leaves
  // behind, and the log is cleared after the damage so that only load's lines are matched.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(file());
    ASSERT_EQ(save(kBinary), 0);
    row.damage(*this);
    log_.clear();
    EXPECT_EQ(load(), row.result);
    EXPECT_TRUE(log_.contains_prefix(row.line)) << row.line;
  }
  // The existence test only asks for metadata: a directory in its place counts.
  EXPECT_TRUE(kavro_verify_manifest_cache_exists());
  // fs::remove deletes the now-empty directory left by the last row, after which no cache exists.
  fs::remove(file());
  EXPECT_FALSE(kavro_verify_manifest_cache_exists());
}

// The signature was made by a key that is then deleted. With no key, load gives -5. A newly
// generated key does not match the stored fingerprint and signature, so load gives -9.
TEST_F(ManifestCacheExports, ReplacedAgentKeyNoLongerVerifies) {
  ASSERT_EQ(save(kBinary), 0);
  ASSERT_EQ(kavro_verify_delete_key(handle_), 0);
  EXPECT_EQ(load(), "code -5");
  EXPECT_TRUE(log_.contains("kavro_verify_load_manifest_cache: no public key available"));
  ASSERT_EQ(kavro_verify_generate_key(handle_), 0);
  EXPECT_EQ(load(), "code -9");
}

TEST_F(ManifestCacheExports, UnreadableFileIsAnIoError) {
  ASSERT_EQ(save(kBinary), 0);
  // Adds search permission to each directory from the cache directory up to and including the
  // temporary directory, so that another user can reach the file. The loop stops at the temporary
  // directory's parent.
  for (fs::path p = file().parent_path(); p != dir_.path().parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  // Only the owner may read the file, so a different user gets a permission error on a file that
  // still exists.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  // Permission bits bind only an unprivileged process: as root, run the load in a child that
  // drops to "nobody" and reports the result through its exit status.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child negates the return code to fit it into the exit status, for example -7 becomes 7. It
  // uses _exit so the test framework's exit handlers do not run in the child. Exit 100 marks a
  // failed privilege drop and differs from every expected code.
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    uint8_t* out = nullptr;
    size_t len = 0;
    ::_exit(-kavro_verify_load_manifest_cache(handle_, &out, &len));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);  // -7, not -8
}

TEST_F(ManifestCacheExports, ArgumentFailures) {
  // A null handle or a null binary manifest pointer is an argument error, -1.
  EXPECT_EQ(kavro_verify_save_manifest_cache(nullptr, bytes(kBinary), kBinary.size(), nullptr, 0, nullptr, 0), -1);
  EXPECT_TRUE(log_.contains("kavro_verify_save_manifest_cache: null arguments"));
  EXPECT_EQ(kavro_verify_save_manifest_cache(handle_, nullptr, 0, nullptr, 0, nullptr, 0), -1);
  // A non-null pointer with length zero is parsed as empty input, so this is a JSON failure, -4,
  // not an argument error.
  EXPECT_EQ(kavro_verify_save_manifest_cache(handle_, bytes(kBinary), 0, nullptr, 0, nullptr, 0), -4);
  EXPECT_TRUE(log_.contains_prefix("kavro_verify_save_manifest_cache: invalid binary manifest JSON: EOF while parsing"));
  // 0xc3 starts a two-byte UTF-8 sequence with no continuation byte. UTF-8 failures return -1,
  // while JSON failures such as trailing text after the object return -4.
  const std::string bad = "{\"version\":\"\xc3\"}";
  EXPECT_EQ(save(bad), -1);
  EXPECT_TRUE(log_.contains("kavro_verify_save_manifest_cache: invalid binary manifest UTF-8: invalid utf-8 sequence of 1 bytes from index 12"));
  EXPECT_EQ(save(kBinary + "x"), -4);
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(kavro_verify_load_manifest_cache(nullptr, &out, &len), -1);
  EXPECT_EQ(kavro_verify_load_manifest_cache(handle_, nullptr, &len), -1);
  EXPECT_TRUE(log_.contains("kavro_verify_load_manifest_cache: null arguments"));
  // None of the failed calls above wrote a cache file.
  EXPECT_FALSE(fs::exists(file()));

  // Without a signing key, save returns -5 before it even creates the cache directory.
  ASSERT_EQ(kavro_verify_delete_key(handle_), 0);
  log_.clear();
  EXPECT_EQ(save(kBinary), -5);
  EXPECT_TRUE(log_.contains("kavro_verify_save_manifest_cache: no signing key available"));
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

// With neither XDG_CACHE_HOME nor HOME, the cache goes to a private directory under TMPDIR.
TEST_F(ManifestCacheExports, SharedTemporaryFallback) {
  // With both XDG_CACHE_HOME and HOME unset, only TMPDIR decides where the cache goes.
  ScopedEnv no_xdg("XDG_CACHE_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  ScopedEnv tmp("TMPDIR", (dir_ / "tmp").c_str());
  fs::create_directory(dir_ / "tmp");
  ASSERT_EQ(save(kBinary), 0);
  // lstat does not follow symlinks, so the mode checked is that of the directory entry itself,
  // which must be 0700.
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "tmp/kavro-verify-cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "tmp/kavro-verify-cache/manifest_cache.signed"));
  EXPECT_TRUE(kavro_verify_manifest_cache_exists());
  EXPECT_NE(load().find("\"binaries\":{\"a\":\"h1\""), std::string::npos);

  fs::remove_all(dir_ / "tmp/kavro-verify-cache");
  fs::create_directory(dir_ / "elsewhere");
  // A symlink to another directory takes the cache directory's place. Save then refuses with -7,
  // and nothing is written through the link.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "tmp/kavro-verify-cache");
  log_.clear();
  EXPECT_EQ(save(kBinary), -7);
  EXPECT_TRUE(log_.contains_prefix("kavro_verify_save_manifest_cache: save failed: Refusing cache directory"));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace kavro
