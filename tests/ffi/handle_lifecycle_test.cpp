/*
 * Exercises the C lifecycle exports: the version string, creating and destroying a handle, the log
 * lines both steps emit, the environment snapshot line, destroying null, init failing on an
 * unusable data directory, key reuse across handles, and the release functions. Each handle test
 * first points KAVRO_DATA_DIR at a fresh TempDir through ScopedEnv, so handles never share key
 * storage across tests. Each test then opens a LogCapture before calling init, so the lines that
 * init and destroy write are recorded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/ffi_support.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro::ffi {
namespace {

using kavro::test::LogCapture;
using kavro::test::ScopedEnv;
using kavro::test::TempDir;

TEST(Version, IsStaticAndStable) {
  const char* a = kavro_verify_version();
  EXPECT_STREQ(a, "3.7.0");
  // Comparing pointers rather than text checks that each call hands back the same storage, not a
  // fresh copy the caller would have to free.
  EXPECT_EQ(a, kavro_verify_version());
}

TEST(Lifecycle, InitAndDestroyLogTheirLinesInOrder) {
  TempDir dir;
  ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  LogCapture log;
  KavroVerifyHandle* h = kavro_verify_init();
  ASSERT_NE(h, nullptr);
  kavro_verify_destroy(h);
  const char* ordered[] = {
      "KAVROVerify FFI init starting (v3.7.0)",
      "Creating async runtime",
      "KAVROVerify FFI init complete \u2014 handle ready",
      "kavro_verify_destroy called",
      "KAVROVerify handle destroyed",
  };
  // Each search starts just past the previous match, so a line only counts if it comes after the
  // one before it; if "Creating async runtime" is at index 4, the next search begins at 5.
  int at = 0;
  for (const char* line : ordered) {
    const int found = log.index_of(line, at);
    ASSERT_GE(found, 0) << "missing or out of order: " << line;
    at = found + 1;
  }
  // No KAVRO_LOG is set in this test, so a debug-only message must not reach the capture.
  for (const auto& l : log.lines()) EXPECT_NE(l.message, "Handle magic set to FREED sentinel") << "debug leaked";
  const auto lines = log.lines();
  // The first captured line must be the init line under the kavro_verify_ffi target at level 3.
  EXPECT_EQ(lines.front().level, 3);
  EXPECT_EQ(lines.front().target, "kavro_verify_ffi");
}

TEST(Lifecycle, SnapshotLineCarriesTheEnvironmentInDebugForm) {
  TempDir dir;
  ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  // A nullptr value leaves KAVRO_KEY_PATH without a value, which the snapshot prints as None.
  ScopedEnv key("KAVRO_KEY_PATH", nullptr);
  LogCapture log;
  KavroVerifyHandle* h = kavro_verify_init();
  ASSERT_NE(h, nullptr);
  kavro_verify_destroy(h);
  // The expected text stops at the opening quote of current_dir because the working directory
  // differs between runs; only the prefix is matched.
  const std::string prefix = "VERIFY Creating Ed25519 signer - environment snapshot, kavro_data_dir=Some(\"" +
                             dir.path().string() + "\"), kavro_key_path=None, current_dir=Some(\"";
  EXPECT_TRUE(log.contains_prefix(prefix));
}

// The working directory is shown whenever it can be determined, a name that is not UTF-8 in its
// lossy form; only a directory that cannot be determined (removed under the process) is None.
TEST(Lifecycle, SnapshotLineShowsTheWorkingDirectoryUnlessItIsUnknown) {
  TempDir dir;
  ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  ScopedEnv key("KAVRO_KEY_PATH", nullptr);
  const std::string base = dir.path().string();
  const struct {
    const char* name;
    std::string cwd;
    bool remove;
    std::string shown;
  } rows[] = {
      {"plain", base + "/work", false, "Some(\"" + base + "/work\")"},
      {"not UTF-8", base + "/w\xff\xfeork", false, "Some(\"" + base + "/w\uFFFD\uFFFDork\")"},
      {"removed", base + "/gone", true, "None"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own directory, entered through ScopedCwd and, for the removed row, deleted
    // while the process still stands in it.
    std::filesystem::create_directory(row.cwd);
    kavro::test::ScopedCwd cwd(row.cwd);
    if (row.remove) std::filesystem::remove(row.cwd);
    LogCapture log;
    KavroVerifyHandle* h = kavro_verify_init();
    ASSERT_NE(h, nullptr);
    kavro_verify_destroy(h);
    EXPECT_TRUE(log.contains("VERIFY Creating Ed25519 signer - environment snapshot, kavro_data_dir=Some(\"" + base +
                             "\"), kavro_key_path=None, current_dir=" + row.shown));
  }
}

TEST(Lifecycle, DestroyNullOnlyLogs) {
  TempDir dir;
  ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  LogCapture log;
  KavroVerifyHandle* h = kavro_verify_init();  // installs the subscriber
  ASSERT_NE(h, nullptr);
  // Clearing after init leaves only what the null destroy writes; init has to run first so there
  // is a subscriber to capture anything.
  log.clear();
  kavro_verify_destroy(nullptr);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"kavro_verify_destroy called"});
  // The real handle is still released, after the assertion.
  kavro_verify_destroy(h);
}

TEST(Lifecycle, InitFailsWhenTheDataDirectoryLiesUnderAFile) {
  TempDir dir;
  // A plain file named "file" sits where the data path needs a directory, so creating the key
  // directory below it fails.
  kavro::test::write_text(dir / "file", "x");
  const std::string data_dir = (dir / "file" / "data").string();
  ScopedEnv data("KAVRO_DATA_DIR", data_dir.c_str());
  LogCapture log;
  EXPECT_EQ(kavro_verify_init(), nullptr);
  bool saw_error = false;
  for (const auto& l : log.lines()) {
    // Only a level-1 line whose message starts with this text counts; find returning 0 means a
    // prefix match.
    if (l.level == 1 && l.message.find("Failed to initialize verification engine: Keyring error: Storage failed: "
                                       "Failed to create key directory: Not a directory (os error 20)") == 0)
      saw_error = true;
  }
  EXPECT_TRUE(saw_error);
}

TEST(Lifecycle, SecondHandleReusesThePlatformKey) {
  TempDir dir;
  ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  // Each call builds its own handle in the same data directory, reads the key and frees both
  // returned buffers with kavro_verify_free before destroying the handle.
  auto public_key = [] {
    KavroVerifyHandle* h = kavro_verify_init();
    EXPECT_NE(h, nullptr);
    uint8_t *key = nullptr, *alg = nullptr;
    size_t key_len = 0, alg_len = 0;
    EXPECT_EQ(kavro_verify_get_public_key(h, &key, &key_len, &alg, &alg_len), 0);
    std::string out(reinterpret_cast<char*>(key), key_len);
    kavro_verify_free(key);
    kavro_verify_free(alg);
    kavro_verify_destroy(h);
    return out;
  };
  const std::string first = public_key();
  EXPECT_EQ(first.size(), 65u);
  // A second handle reporting the same key shows the key was stored under KAVRO_DATA_DIR and
  // reloaded rather than generated anew.
  EXPECT_EQ(first, public_key());
}

TEST(Memory, ReleaseFunctionsAcceptNull) {
  kavro_verify_free(nullptr);
  kavro_verify_free_string(nullptr);
  // copy_c_string hands back a C string that kavro_verify_free_string then releases, alongside the
  // two null releases above.
  char* s = copy_c_string("secret");
  ASSERT_NE(s, nullptr);
  kavro_verify_free_string(s);
}

}  // namespace
}  // namespace kavro::ffi
