/*
 * Tests for manifest sealing, the three ways of checking an agent tree against its manifest, file
 * hashing and manifest path containment. Most tests build a real tree with test::write_tree, which
 * returns the manifest for it. They then damage the files on disk, or edit the manifest and call
 * test::reseal so its manifest_hash matches again. Each check returns a FileCheckResult with
 * counters, a failure_reason and per-path statuses. Log lines are captured by a LogRecorder in
 * scope and read back, by level and message prefix, through logged().
 */
#include "kavro/core/file_integrity/file_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_integrity_fixtures.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;
using test::LogRecorder;
using test::logged;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using L = log::Level;

// 64 characters, the length of a hex SHA-256 digest; these only feed the manifest hash, since
// two_entry_manifest writes no files.
const std::string kOnes(64, '1');
const std::string kTwos(64, '2');

// Fixed entries with the caller's manifest_hash, so in each case only the stored hash decides the
// outcome.
FileManifest two_entry_manifest(std::string hash) {
  FileManifest m;
  m.files = {{"a.py", kOnes}, {"b.py", kTwos}};
  m.manifest_hash = std::move(hash);
  return m;
}

// The stored hash must equal the known digest of the two entries exactly, apart from one optional
// lowercase "sha256:" prefix.
TEST(ManifestIntegrity, BindsTheConcatenatedDigestsInPathOrder) {
  const std::string known = "ca9034371c79ec26ec0496b53420a1117d4f765800dfdce138138b139d591f13";
  struct Case {
    std::string hash;
    bool ok;
  };
  std::string upper = known;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A truncated (63-character) or empty hash fails, and "sha256:" with nothing after it fails too.
  const Case cases[] = {
      {known, true},
      {"sha256:" + known, true},
      {upper, false},               // case matters
      {"sha256:", false},
      {"SHA256:" + known, false},   // only the exact lowercase prefix is removed
      {known.substr(0, 63), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_manifest_integrity(two_entry_manifest(c.hash)), c.ok) << c.hash;
  // Zero entries fail even with a hash that would match the two-entry manifest, so an empty
  // manifest can never pass.
  FileManifest empty;
  empty.manifest_hash = known;
  EXPECT_FALSE(verify_manifest_integrity(empty));
}

// Five entries are resealed, but only the first three are logged at debug, each hash cut to 16
// characters; the info line shows 16-character prefixes of both the computed and stored hashes.
TEST(ManifestIntegrity, LogsTheFirstThreeEntriesAndTheOutcome) {
  LogRecorder capture;
  FileManifest m;
  for (char c = 'a'; c <= 'e'; ++c) m.files[std::string(1, c) + ".py"] = std::string(64, c);
  test::reseal(m);
  ASSERT_TRUE(verify_manifest_integrity(m));
  EXPECT_THAT(logged(L::Debug, "verify_manifest_integrity: hashing"),
              ElementsAre("verify_manifest_integrity: hashing file #1: path='a.py', hash='aaaaaaaaaaaaaaaa'",
                          "verify_manifest_integrity: hashing file #2: path='b.py', hash='bbbbbbbbbbbbbbbb'",
                          "verify_manifest_integrity: hashing file #3: path='c.py', hash='cccccccccccccccc'"));
  EXPECT_THAT(logged(L::Info, "verify_manifest_integrity: hashed"),
              ElementsAre("verify_manifest_integrity: hashed 5 files, computed='" + m.manifest_hash.substr(0, 16) +
                          "', stored='" + m.manifest_hash.substr(0, 16) + "', matches=true"));

  // Cleared so that only the empty-manifest call's lines are checked below.
  LogRecorder::clear();
  EXPECT_FALSE(verify_manifest_integrity(FileManifest{}));
  EXPECT_THAT(logged(L::Error), ElementsAre("verify_manifest_integrity: FAILED - manifest has 0 files!"));
  // Every line, success or failure, must carry the file-integrity log target.
  for (const auto& l : LogRecorder::events()) EXPECT_EQ(l.target, kFileIntegrityTarget);
}

// A three-file tree with one nested directory; manifest_ is the manifest write_tree produced for
// it.
class AgentTree : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = test::write_tree(dir_.path(), {{"a.py", "print('a')\n"}, {"pkg/b.py", "B = 1\n"}, {"pkg/c.txt", "c"}});
  }
  fs::path root() const { return dir_.path(); }
  TempDir dir_;
  FileManifest manifest_;
};

TEST_F(AgentTree, FullCheckOfAnUntouchedTreePasses) {
  const FileCheckResult r = check_full(manifest_, root());
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.failure_reason, "");
  EXPECT_EQ(r.total_files, 3u);
  EXPECT_EQ(r.files_checked, 3u);
  EXPECT_EQ(r.files_passed, 3u);
  EXPECT_EQ(r.files_found, 3u);
  EXPECT_FALSE(r.partial_check);
  EXPECT_EQ(r.per_file_results.size(), 3u);
  EXPECT_TRUE(r.unexpected_files.empty());
}

// One row per kind of damage: what the full check and the partial check make of it.
struct Damage {
  // Shown by SCOPED_TRACE so a failing row can be identified.
  const char* name;
  // Damages either the files under root or the manifest; edits to the manifest's entries are
  // followed by a reseal.
  std::function<void(const fs::path& root, FileManifest& m)> apply;
  const char* full_reason;
  bool full_valid;
  const char* partial_reason;
  bool partial_valid;
  // Only the listed paths are checked; other entries of per_file_results may hold any status.
  std::map<std::string, FileCheckStatus> statuses;  // entries of per_file_results to expect (full check)
};

TEST_F(AgentTree, DamageTable) {
  using S = FileCheckStatus;
  // The partial check ignores missing files but reports unexpected ones. When a tree has both a
  // changed and a missing file, the reason is "modified"; when it has both a missing and an
  // unexpected file, the full check says "missing" and the partial check says "unexpected".
  const Damage rows[] = {
      {"modified", [](const fs::path& r, FileManifest&) { test::write_text(r / "pkg/b.py", "B = 2\n"); },
       "modified", false, "modified", false, {{"pkg/b.py", S::Failed}, {"a.py", S::Passed}}},
      {"missing", [](const fs::path& r, FileManifest&) { fs::remove(r / "a.py"); },
       "missing", false, "", true, {{"a.py", S::Missing}}},
      {"modified beats missing",
       [](const fs::path& r, FileManifest&) {
         fs::remove(r / "a.py");
         test::write_text(r / "pkg/c.txt", "changed");
       },
       "modified", false, "modified", false, {{"a.py", S::Missing}, {"pkg/c.txt", S::Failed}}},
      {"missing beats unexpected",
       [](const fs::path& r, FileManifest&) {
         fs::remove(r / "a.py");
         test::write_text(r / "pkg/new.py", "x");
       },
       "missing", false, "unexpected", false, {{"a.py", S::Missing}}},
      {"unexpected", [](const fs::path& r, FileManifest&) { test::write_text(r / "new.py", "x"); },
       "unexpected", false, "unexpected", false, {{"a.py", S::Passed}}},
      {"directory at a manifest path",
       [](const fs::path& r, FileManifest&) {
         fs::remove(r / "pkg/c.txt");
         // A directory at a file's path counts as Unreadable, and the check reports "modified".
         fs::create_directory(r / "pkg/c.txt");
       },
       "modified", false, "modified", false, {{"pkg/c.txt", S::Unreadable}}},
      {"file in place of a directory (ENOTDIR)",
       [](const fs::path&, FileManifest& m) {
         // a.py is a regular file, so opening a path beneath it fails; the partial check treats
         // that like an absent file and stays valid.
         m.files["a.py/inner.py"] = std::string(64, '0');
         test::reseal(m);
       },
       "modified", false, "", true, {{"a.py/inner.py", S::Unreadable}}},
      {"entry digest with a prefix",
       [](const fs::path&, FileManifest& m) {
         // Entry digests must be bare hex: the prefix is accepted only on manifest_hash, so this
         // entry fails its comparison.
         m.files["a.py"] = "sha256:" + m.files["a.py"];
         test::reseal(m);
       },
       "modified", false, "modified", false, {{"a.py", S::Failed}}},
      {"manifest hash in upper case",
       [](const fs::path&, FileManifest& m) {
         // Case matters for the stored hash, so the check stops at "manifest" before any file is
         // read.
         std::transform(m.manifest_hash.begin(), m.manifest_hash.end(), m.manifest_hash.begin(), ::toupper);
       },
       "manifest", false, "manifest", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory per row, so one row's damage never leaks into the next.
    TempDir dir;
    FileManifest m = test::write_tree(dir.path(), {{"a.py", "print('a')\n"}, {"pkg/b.py", "B = 1\n"}, {"pkg/c.txt", "c"}});
    row.apply(dir.path(), m);
    const FileCheckResult full = check_full(m, dir.path());
    EXPECT_EQ(full.failure_reason, row.full_reason);
    EXPECT_EQ(full.valid, row.full_valid);
    // For a full check, every entry found on disk ends up either passed or failed.
    EXPECT_EQ(full.files_found, full.files_passed + full.files_failed);
    for (const auto& [path, status] : row.statuses) {
      ASSERT_TRUE(full.per_file_results.contains(path)) << path;
      EXPECT_EQ(full.per_file_results.at(path), status) << path;
    }
    // When the manifest fails its own check, total_files still counts the entries, but no file is
    // checked.
    if (std::string_view(row.full_reason) == "manifest") {
      EXPECT_EQ(full.total_files, m.files.size());
      EXPECT_EQ(full.files_checked, 0u);
      EXPECT_TRUE(full.per_file_results.empty());
    } else {
      EXPECT_EQ(full.files_checked, m.files.size());
    }
    const FileCheckResult partial = check_available(m, dir.path());
    EXPECT_EQ(partial.failure_reason, row.partial_reason);
    EXPECT_EQ(partial.valid, row.partial_valid);
    EXPECT_TRUE(partial.partial_check);
    // The partial check only checks files it found, so checked equals found.
    EXPECT_EQ(partial.files_found, partial.files_checked);
    EXPECT_EQ(partial.files_checked, partial.files_passed + partial.files_failed);
  }
}

// With no root, the full check counts all three entries as checked and missing. The partial check
// checks nothing and stays valid, but logs one error naming the absent root.
TEST_F(AgentTree, MissingRootFullAndPartial) {
  const fs::path gone = root() / "does-not-exist";
  const FileCheckResult full = check_full(manifest_, gone);
  EXPECT_FALSE(full.valid);
  EXPECT_EQ(full.failure_reason, "missing");
  EXPECT_EQ(full.files_missing, 3u);
  EXPECT_EQ(full.files_checked, 3u);
  EXPECT_EQ(full.files_found, 0u);

  LogRecorder capture;
  const FileCheckResult partial = check_available(manifest_, gone);
  EXPECT_TRUE(partial.valid);
  EXPECT_EQ(partial.failure_reason, "");
  EXPECT_EQ(partial.files_missing, 3u);
  EXPECT_EQ(partial.files_checked, 0u);
  EXPECT_TRUE(partial.unexpected_files.empty());
  for (const auto& [path, status] : partial.per_file_results) EXPECT_EQ(status, FileCheckStatus::Missing);
  EXPECT_THAT(logged(L::Error),
              ElementsAre("check_available: agent_root does NOT exist: \"" + gone.string() + "\""));
}

TEST_F(AgentTree, PartialCheckLogsInPathOrderWhateverTheHashingOrder) {
  FileManifest m;
  std::map<std::string, std::string> files;
  // Zero-padded names make lexical order match numeric order, so expected_warns, built by counting
  // up, is also in path order.
  for (int i = 0; i < 40; ++i) files[fmt::format("m{:02}.py", i)] = fmt::format("content {}", i);
  m = test::write_tree(root() / "many", files);
  // Every third file, i = 0, 3, …, 39, is changed: 14 failures and 26 passes out of 40.
  for (int i = 0; i < 40; i += 3) test::write_text(root() / "many" / fmt::format("m{:02}.py", i), "changed");
  LogRecorder capture;
  const FileCheckResult r = check_available(m, root() / "many");
  std::vector<std::string> expected_warns;
  for (int i = 0; i < 40; i += 3) expected_warns.push_back(fmt::format("check_available: hash mismatch for \"m{:02}.py\"", i));
  EXPECT_EQ(logged(L::Warn), expected_warns);
  const auto samples = logged(L::Info, "check_available: sample path");
  // Only the first three paths are logged as samples, each with its full joined path and whether
  // it exists.
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0], "check_available: sample path #1: relative=\"m00.py\", full=\"" + (root() / "many/m00.py").string() +
                            "\", exists=true");
  EXPECT_EQ(logged(L::Info, "check_available: complete").back(),
            "check_available: complete - found=40, missing=0, passed=26, failed=14, unexpected=0, valid=false");
  EXPECT_EQ(r.files_failed, 14u);
}

TEST_F(AgentTree, PartialCheckListsTheFirstEntriesOfTheRoot) {
  TempDir d;
  test::write_text(d / "only.py", "x");
  LogRecorder capture;
  (void)check_available(FileManifest{}, d.path());
  EXPECT_THAT(logged(L::Info, "check_available: agent_root contains"),
              ElementsAre("check_available: agent_root contains (first 5): [\"only.py\"]"));
}

// An empty manifest fails every kind with "manifest"; partial_check is set only by
// check_available.
TEST_F(AgentTree, EmptyManifestFailsEveryKind) {
  FileManifest empty;
  for (const auto& r : {check_full(empty, root()), check_spot(empty, root(), 3), check_available(empty, root())}) {
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.failure_reason, "manifest");
    EXPECT_EQ(r.total_files, 0u);
  }
  EXPECT_TRUE(check_available(empty, root()).partial_check);
  EXPECT_FALSE(check_spot(empty, root(), 3).partial_check);
}

TEST_F(AgentTree, SpotCheckSamplesDistinctEntriesUniformly) {
  // A spot count of 0 checks nothing and is valid; a count above the entry total checks each entry
  // once (3 here).
  const FileCheckResult none = check_spot(manifest_, root(), 0);
  EXPECT_TRUE(none.valid);
  EXPECT_EQ(none.files_checked, 0u);
  EXPECT_TRUE(none.per_file_results.empty());

  const FileCheckResult all = check_spot(manifest_, root(), 1000);
  EXPECT_EQ(all.files_checked, 3u);
  EXPECT_EQ(all.per_file_results.size(), 3u);

  // With only a.py changed, each single draw is valid exactly when it lands on another entry.
  test::write_text(root() / "a.py", "changed");
  std::map<std::string, int> seen;
  for (int i = 0; i < 90; ++i) {
    const FileCheckResult one = check_spot(manifest_, root(), 1);
    ASSERT_EQ(one.per_file_results.size(), 1u);
    const auto& [path, status] = *one.per_file_results.begin();
    ++seen[path];
    EXPECT_EQ(one.valid, path != "a.py");
    EXPECT_EQ(one.failure_reason, path == "a.py" ? "modified" : "");
    EXPECT_EQ(one.total_files, 3u);
    EXPECT_TRUE(one.unexpected_files.empty());
  }
  // Every entry turns up; the chance of any one never being drawn in 90 tries is below 1e-15.
  EXPECT_EQ(seen.size(), 3u);
}

// Manifest paths that would leave the root are never opened, whatever lies at their target.
TEST_F(AgentTree, PathsOutsideTheRootAreNeverOpened) {
  TempDir outer;
  const fs::path inner = outer.path() / "agent";
  FileManifest m = test::write_tree(inner, {{"a.py", "a"}});
  test::write_text(outer.path() / "outside.py", "secret");
  // The entries carry the true digest of the outside file, so any of them would pass if it were
  // opened; failing shows that they were refused.
  const std::string outside_digest = sha256_hex("secret");
  m.files["../outside.py"] = outside_digest;
  m.files[(outer.path() / "outside.py").string()] = outside_digest;
  m.files["pkg/../../outside.py"] = outside_digest;
  // Five bad entries: a parent step, an absolute path, a parent step hidden behind a subdirectory,
  // an empty path, and an embedded NUL (the explicit length 6 keeps it).
  m.files[""] = outside_digest;
  m.files[std::string("a\0b.py", 6)] = outside_digest;
  test::reseal(m);

  for (int kind = 0; kind < 3; ++kind) {
    LogRecorder capture;
    const FileCheckResult r = kind == 0 ? check_full(m, inner) : kind == 1 ? check_spot(m, inner, 100) : check_available(m, inner);
    SCOPED_TRACE(kind);
    EXPECT_EQ(r.files_passed, 1u);
    EXPECT_EQ(r.files_failed, 5u);
    EXPECT_EQ(r.failure_reason, "modified");
    for (const auto& [path, status] : r.per_file_results) {
      if (path != "a.py") {
        EXPECT_EQ(status, FileCheckStatus::Unreadable) << path;
      }
    }
    const auto warns = logged(L::Warn);
    ASSERT_EQ(warns.size(), 5u);
    // Warnings come in path order, and the empty path sorts first; the NUL is logged escaped as
    // \0.
    EXPECT_THAT(warns[0], ::testing::HasSubstr("manifest path \"\" is not a relative path inside the agent root"));
    EXPECT_THAT(warns, ::testing::Contains(::testing::HasSubstr("\"../outside.py\"")));
    EXPECT_THAT(warns, ::testing::Contains(::testing::HasSubstr("\"a\\0b.py\"")));
  }
}

// A FIFO or a device named by the manifest is refused at once instead of being read.
TEST_F(AgentTree, SpecialFilesAreUnreadableAndNeverBlock) {
  ASSERT_EQ(::mkfifo((root() / "pipe.py").c_str(), 0644), 0);
  // /dev/zero is reached through a symlink named like an agent file, so the check must look at
  // what the link points to.
  fs::create_symlink("/dev/zero", root() / "zero.py");
  FileManifest m = manifest_;
  // All-zero digests: these entries would fail even if read, so the test relies on the Unreadable
  // status and the timing, not the verdict.
  m.files["pipe.py"] = std::string(64, '0');
  m.files["zero.py"] = std::string(64, '0');
  test::reseal(m);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& r : {check_full(m, root()), check_available(m, root())}) {
    EXPECT_EQ(r.per_file_results.at("pipe.py"), FileCheckStatus::Unreadable);
    EXPECT_EQ(r.per_file_results.at("zero.py"), FileCheckStatus::Unreadable);
    // The FIFO is not a regular file, so it is not reported as unexpected either.
    EXPECT_TRUE(r.unexpected_files.empty());
  }
  // Reading the FIFO would block for good and /dev/zero would never end: a generous limit
  // tells either apart on however loaded a machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Each kind of unusable path gives its own errc value instead of a digest.
  EXPECT_EQ(hash_file_hex(root() / "pipe.py").error(), std::errc::invalid_argument);
  EXPECT_EQ(hash_file_hex(root() / "pkg").error(), std::errc::is_a_directory);
  EXPECT_EQ(hash_file_hex(root() / "nope").error(), std::errc::no_such_file_or_directory);
}

TEST(HashFile, StreamsLargeFilesToTheSameDigest) {
  TempDir d;
  // 786,449 bytes, no whole multiple of 256 KiB; the i*31+7 byte pattern means a misplaced or
  // repeated chunk would change the digest.
  std::string big(3 * 256 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  test::write_text(d / "big.bin", big);
  // A zero-length file must hash to a fixed digest instead of failing.
  test::write_text(d / "empty", "");
  EXPECT_EQ(*hash_file_hex(d / "big.bin"), sha256_hex(big));
  EXPECT_EQ(*hash_file_hex(d / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ContainedPath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  // "./" and doubled slashes are accepted, as are names that merely contain dots. Any ".."
  // component is refused, even "a/../b" that would stay inside, as are absolute, empty and
  // NUL-bearing paths.
  const Case cases[] = {{"a.py", true},      {"pkg/b.py", true},  {"./a.py", true},        {"a//b.py", true},
                        {"..a.py", true},    {"a..", true},       {"", false},             {"/etc/hostname", false},
                        {"..", false},       {"../x", false},     {"a/../b", false},       {"a/..", false},
                        {std::string("a\0", 2), false}};
  for (const auto& c : cases) EXPECT_EQ(is_contained_manifest_path(c.path), c.ok) << c.path;
}

// A file that exists but cannot be read fails every kind of check with "modified".
TEST(UnreadableFile, FailsEveryKindOfCheck) {
  TempDir d;
  FileManifest m = test::write_tree(d.path(), {{"a.py", "a"}, {"locked.py", "secret"}});
  // Others may still traverse the directory, so the unprivileged runner can reach locked.py but
  // not read it.
  fs::permissions(d.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(d / "locked.py", fs::perms::none);
  const fs::path root = d.path();
  // Run without privileges, since a privileged process could read the file despite its mode; the
  // lambda returns false at the first mismatch.
  EXPECT_TRUE(test::run_unprivileged([&] {
    // A spot count of 2 over two entries draws both, so locked.py is always checked.
    for (const auto& r : {check_full(m, root), check_spot(m, root, 2), check_available(m, root)}) {
      if (r.failure_reason != "modified" || r.valid) return false;
      if (r.per_file_results.at("locked.py") != FileCheckStatus::Unreadable) return false;
      if (r.per_file_results.at("a.py") != FileCheckStatus::Passed) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace kavro::core
