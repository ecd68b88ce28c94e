/*
 * Tests find_unexpected_files, which walks a directory tree and reports, relative to the root, the
 * files that a digest map does not list. Each test builds a tree inside a TempDir with touch and
 * runs search with a set of listed paths. It then checks the returned names, which show the skip
 * rules for names and directories, how directory links and loops are followed, the result order,
 * and that unreadable directories and a missing root add nothing.
 */
#include <sys/stat.h>

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_integrity_fixtures.hpp"
#include "kavro/core/file_integrity/file_checks.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Returns what the walk appended to a fresh vector, so each test sees only its own results, with
// r/pkg/new.py coming back as "pkg/new.py".
std::vector<std::string> search(const fs::path& root, const FileDigestMap& listed) {
  std::vector<std::string> out;
  find_unexpected_files(root, root, listed, out);
  return out;
}

// Creating the parent directories first lets one call place a file as deep as
// "pkg/__pycache__/c.py".
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  test::write_text(p, "x");
}

TEST(UnexpectedFiles, SkipRulesAndNames) {
  TempDir d;
  const fs::path r = d.path();
  // Only the five names in the expectation below survive. Files under excluded directories (venv,
  // node_modules, data, .git, names ending .egg-info, .db or .env) drop out, and so do wrong-case
  // or other suffixes, a bare ".py" and "mod.py.bak". "pkg/data/inner.py" shows a data directory
  // is skipped at any depth, while "deep/data" is a plain file and is not .py anyway.
  for (const char* f : {"a.py", "pkg/b.py", "pkg/new.py", "pkg/__pycache__/c.py", "venv/d.py", ".venv/d.py",
                        "node_modules/x/e.py", "data/f.py", "logs/g.py", "build/h.py", "dist/i.py", ".git/j.py",
                        ".pytest_cache/k.py", ".mypy_cache/l.py", "foo.egg-info/m.py", ".egg-info/n.py", "x.db/o.py",
                        "cfg.env/p.py", "notes.txt", "pkg/readme.txt", "M.PY", "x.Py", ".py", "a.b.py", "mod.py.bak",
                        "app.db", ".env", "run.log", "q.pyc", "deep/er/still.py", "deep/data", "pkg/data/inner.py"}) {
    touch(r / f);
  }
  // Byte 0xE9 alone is not valid UTF-8, and the expectation shows the name reported with U+FFFD
  // (EF BF BD) in its place.
  touch(r / "caf\xE9.py");
  // The link resolves to the listed pkg/b.py yet is still reported under its own name, link.py.
  fs::create_symlink("pkg/b.py", r / "link.py");
  // A link with no target is expected to be left out.
  fs::create_symlink("missing-target.py", r / "dangling.py");
  // A FIFO with a .py name must not be reported; asserting on mkfifo stops the test if the pipe
  // could not be made.
  ASSERT_EQ(::mkfifo((r / "pipe.py").c_str(), 0644), 0);

  // The digests are empty, so being listed is enough to be left out here.
  const auto found = search(r, {{"a.py", ""}, {"pkg/b.py", ""}});
  EXPECT_THAT(found, UnorderedElementsAreArray<std::string>(
                         {"pkg/new.py", "a.b.py", "deep/er/still.py", "caf\xEF\xBF\xBD.py", "link.py"}));
}

TEST(UnexpectedFiles, FollowsDirectoryLinksButNeverAnAncestor) {
  TempDir d;
  const fs::path r = d.path();
  touch(r / "pkg/new.py");
  touch(r / "pkg/sub/deeper.py");
  fs::create_directory_symlink("pkg", r / "alias");            // an ordinary link inside the root: searched
  fs::create_directory_symlink(".", r / "loop");               // the root itself
  fs::create_directory_symlink(".", r / "loop2");              // two loops would make the walk exponential
  fs::create_directory_symlink("..", r / "pkg/sub/up");        // an ancestor two levels up
  fs::create_directory_symlink("../..", r / "pkg/sub/top");    // the root from below

  // Two loops followed would make the walk exponential: it would not end within any limit, so
  // a generous one tells that apart on however loaded a machine.
  const auto start = std::chrono::steady_clock::now();
  const auto found = search(r, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // pkg's files appear once through pkg and once through alias, while loop, loop2, up and top
  // contribute nothing.
  EXPECT_THAT(found, UnorderedElementsAreArray<std::string>(
                         {"pkg/new.py", "pkg/sub/deeper.py", "alias/new.py", "alias/sub/deeper.py"}));
}

TEST(UnexpectedFiles, KeepsListingOrderDepthFirst) {
  TempDir d;
  const fs::path r = d.path();
  touch(r / "one.py");
  touch(r / "sub/two.py");
  touch(r / "sub/three.py");
  const auto found = search(r, {});
  ASSERT_EQ(found.size(), 3u);
  // A subdirectory's files appear together at the point where the subdirectory was met.
  const auto one = std::find(found.begin(), found.end(), "one.py") - found.begin();
  // An index of 1 would mean one.py fell between two.py and three.py.
  EXPECT_TRUE(one == 0 || one == 2);
}

TEST(UnexpectedFiles, UnreadableDirectoryIsSkippedSilently) {
  TempDir d;
  const fs::path r = d.path();
  touch(r / "open/seen.py");
  touch(r / "closed/hidden.py");
  // The root, open and seen.py get read access for others so the unprivileged search can reach
  // seen.py, while closed gets no permissions at all.
  fs::permissions(r, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  fs::permissions(r / "open", fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  fs::permissions(r / "open/seen.py", fs::perms::owner_all | fs::perms::others_read);
  fs::permissions(r / "closed", fs::perms::none);
  EXPECT_TRUE(test::run_unprivileged([&] { return search(r, {}) == std::vector<std::string>{"open/seen.py"}; }));
}

// A root that does not exist yields an empty list rather than an error or exception.
TEST(UnexpectedFiles, MissingRootAddsNothing) { EXPECT_TRUE(search("/nonexistent/kavro-root", {}).empty()); }

}  // namespace
}  // namespace kavro::core
