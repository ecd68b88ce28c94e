/*
 * Tests collect_tree_digests, which maps paths relative to a walk root to tagged SHA-256 digests,
 * and hash_python_tree, which hashes .py files into a line list and a plain-hex digest map. The
 * collect helper passes include roots, exempt directory names and exempt extensions through. Cases
 * cover skipped links and special files, replaced non-UTF-8 name bytes, exemptions, include roots
 * inside and outside the root, failure texts, unreadable entries seen by an unprivileged child,
 * and a large tree. The Python tests compare hash_python_tree with reference_walk, a walker that
 * reads one file after the other, so outputs and the first error must match it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "file_integrity_fixtures.hpp"
#include "kavro/common/files.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/tree_verify/tree_walk.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  test::write_text(p, content);
}

std::string tagged(const std::string& content) { return "sha256:" + sha256_hex(content); }

// Keys come in the map's iteration order; the expected lists below are written sorted by path.
std::vector<std::string> keys(const TreeDigestMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

Result<TreeDigestMap, VerifyError> collect(const fs::path& root, std::vector<std::string> include = {},
                                           std::vector<std::string> dirs = {}, std::vector<std::string> exts = {}) {
  return collect_tree_digests(root.native(), include, dirs, exts);
}

// Also checks that every failure is reported as an integrity error.
std::string failure_text(const Result<TreeDigestMap, VerifyError>& r) {
  if (r) return "(no failure)";
  EXPECT_EQ(r.error().kind, VerifyError::Kind::IntegrityError);
  return r.error().message;
}

// Lets an unprivileged child reach the tree.
void open_up(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

TEST(TreeWalk, DigestsFilesByRelativePathAndSkipsLinksAndSpecialFiles) {
  TempDir d;
  const fs::path r = d.path();
  put(r / "a.txt", "A");
  put(r / "dir/b.txt", "B");
  put(r / "dir/deeper/c", "");
  // 0xE9 alone is not valid UTF-8; the expected key shows it replaced by U+FFFD (EF BF BD).
  put(r / "caf\xE9.txt", "x");
  // A file link, a directory link, a link back to its own directory and a FIFO: none may appear in
  // the result, and following the loop link would never end.
  fs::create_symlink("a.txt", r / "link.txt");
  fs::create_directory_symlink("dir", r / "alias");
  fs::create_directory_symlink(".", r / "dir/loop");
  ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0644), 0);

  auto m = collect(r);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_THAT(*m, ElementsAre(Pair("a.txt", tagged("A")), Pair("caf\xEF\xBF\xBD.txt", tagged("x")),
                              Pair("dir/b.txt", tagged("B")), Pair("dir/deeper/c", tagged(""))));

  // A root that is itself a link to a directory is walked, and the keys do not change.
  TempDir elsewhere;
  // The keys must stay relative to the link, the same as when the real directory is walked.
  fs::create_directory_symlink(r, elsewhere / "root-link");
  auto via_link = collect(elsewhere / "root-link");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, *m);
}

TEST(TreeWalk, Exemptions) {
  TempDir d;
  const fs::path r = d.path();
  for (const char* f : {"a.pyc", "b.tar.pyc", "a.PYC", ".pyc", ".env", "keep.py", "x/node_modules/deep.js",
                        "node_modules/top.js", "x/y/node_modules/z/w.js", "file/node_modules", "empty."}) {
    put(r / f, f);
  }
  struct Case {
    std::vector<std::string> include, dirs, exts, expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, {"pyc"}, {".env", ".pyc", "a.PYC", "empty.", "file/node_modules", "keep.py", "node_modules/top.js",
                         "x/node_modules/deep.js", "x/y/node_modules/z/w.js"}},
      {{}, {}, {".pyc", "env"}, {".env", ".pyc", "a.PYC", "a.pyc", "b.tar.pyc", "empty.", "file/node_modules",
                                 "keep.py", "node_modules/top.js", "x/node_modules/deep.js", "x/y/node_modules/z/w.js"}},
      {{}, {}, {""}, {".env", ".pyc", "a.PYC", "a.pyc", "b.tar.pyc", "file/node_modules", "keep.py",
                      "node_modules/top.js", "x/node_modules/deep.js", "x/y/node_modules/z/w.js"}},
      {{}, {"node_modules"}, {}, {".env", ".pyc", "a.PYC", "a.pyc", "b.tar.pyc", "empty.", "file/node_modules",
                                  "keep.py"}},
      {{}, {"x/node_modules", "Node_Modules"}, {"pyc", "PYC", "py", "js", ""}, {".env", ".pyc", "file/node_modules"}},
      // A walk root named like an exempt directory is walked all the same.
      {{"node_modules"}, {"node_modules"}, {}, {"node_modules/top.js"}},
  };
  for (const auto& c : cases) {
    auto m = collect(r, c.include, c.dirs, c.exts);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(keys(*m), c.expected) << ::testing::PrintToString(c.dirs) << ::testing::PrintToString(c.exts);
  }
}

TEST(TreeWalk, IncludeRoots) {
  TempDir d;
  const fs::path r = d / "root";
  put(r / "a/one.txt", "1");
  put(r / "a/sub/two.txt", "2");
  put(r / "b/three.txt", "3");
  put(r / "top.txt", "t");
  put(d / "sib/s.txt", "s");
  put(d / "sib/junk.pyc", "j");

  struct Case {
    std::vector<std::string> include;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"a"}, {"a/one.txt", "a/sub/two.txt"}},
      {{"a", "a/sub", "a/", "./a"}, {"a/one.txt", "a/sub/two.txt"}},
      {{"nothing-here"}, {}},
      {{"nothing-here", "b"}, {"b/three.txt"}},
      {{"../sib"}, {"../sib/junk.pyc", "../sib/s.txt"}},
      {{(r / "b").native()}, {"b/three.txt"}},
  };
  for (const auto& c : cases) {
    auto m = collect(r, c.include);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(keys(*m), c.expected) << ::testing::PrintToString(c.include);
  }

  // Outside the root: the first regular file that is not exempt fails; exempt ones do not, and a
  // walk root is walked even when its name is an exempt directory.
  const std::string sib = (d / "sib").native();
  // An absolute include root outside the root fails on its first non-exempt file; junk.pyc is
  // skipped first, so s.txt is named.
  const std::string s_text = "walk_file_tree: " + sib + "/s.txt not under root " + r.native();
  EXPECT_EQ(failure_text(collect(r, {sib}, {}, {"pyc"})), s_text);
  EXPECT_EQ(failure_text(collect(r, {"a", sib}, {"sib"}, {"pyc"})), s_text);
  put(d / "only/x.pyc", "x");
  auto only_exempt = collect(r, {(d / "only").native()}, {}, {"pyc"});
  ASSERT_TRUE(only_exempt);
  EXPECT_TRUE(only_exempt->empty());
}

TEST(TreeWalk, FailureTexts) {
  TempDir d;
  const fs::path r = d.path();
  put(r / "file.txt", "f");
  const std::string missing = (d / "missing").native();
  EXPECT_EQ(failure_text(collect(missing)), "walk_file_tree: " + missing + " is not a directory");
  EXPECT_EQ(failure_text(collect(r / "file.txt")), "walk_file_tree: " + (r / "file.txt").native() + " is not a directory");
  // A file given as include root fails when listed, with the OS error text and code.
  EXPECT_EQ(failure_text(collect(r, {"file.txt"})),
            "walk_file_tree: read_dir " + r.native() + "/file.txt: Not a directory (os error 20)");
}

TEST(TreeWalk, UnreadableFilesAndDirectories) {
  TempDir d;
  const fs::path r = d.path();
  // Zero-padded names make path order match numeric order.
  for (int i = 0; i < 300; ++i) put(r / fmt::format("f{:03}.txt", i), std::to_string(i));
  put(r / "sub/x.txt", "x");
  open_up(r);
  fs::permissions(r / "f120.txt", fs::perms::none);
  fs::permissions(r / "f050.txt", fs::perms::none);
  fs::permissions(r / "f299.txt", fs::perms::none);
  // Of several unreadable files the one first in path order is reported, as a walk reading one
  // file after the other would.
  EXPECT_TRUE(test::run_unprivileged([&] {
    // f050 is first in path order among the three unreadable files, so its error must win, and the
    // text names the path relative to the root.
    return failure_text(collect(r)) == "walk_file_tree: read f050.txt: Permission denied (os error 13)";
  }));
  // A directory that cannot be listed ends the walk before any file is read.
  fs::permissions(r / "sub", fs::perms::none);
  EXPECT_TRUE(test::run_unprivileged([&] {
    return failure_text(collect(r)) ==
           "walk_file_tree: read_dir " + (r / "sub").native() + ": Permission denied (os error 13)";
  }));
}

TEST(TreeWalk, ManyFilesHashTheSameInParallel) {
  TempDir d;
  const fs::path r = d.path();
  TreeDigestMap expected;
  // An odd length, over 3 MiB, with bytes that vary, so no block size divides the file evenly.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  put(r / "big.bin", big);
  expected["big.bin"] = tagged(big);
  for (int i = 0; i < 500; ++i) {
    // 500 files over 7 directories with lengths 0 to 499.
    const std::string rel = fmt::format("d{}/f{}.txt", i % 7, i);
    put(r / rel, std::string(static_cast<std::size_t>(i), 'a' + static_cast<char>(i % 26)));
    expected[rel] = tagged(std::string(static_cast<std::size_t>(i), 'a' + static_cast<char>(i % 26)));
  }
  auto m = collect(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, expected);
}

// ---- Python package hashing ----

struct PyOutcome {
  std::vector<std::string> lines;
  std::map<std::string, std::string> digests;
  std::optional<std::string> error;
  bool operator==(const PyOutcome&) const = default;
};

PyOutcome run_python(const fs::path& dir, const fs::path& base) {
  PyOutcome o;
  // Error text is captured while lines and digests keep whatever was written before the failure.
  auto r = hash_python_tree(dir, base, o.lines, o.digests);
  if (!r) o.error = r.error().to_string();
  return o;
}

// An independent walk that reads one file after the other, the way the hashing must appear to.
bool reference_walk(const fs::path& dir, const fs::path& base, PyOutcome& o) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    // The first error ends the whole walk, keeping the outputs gathered so far.
    o.error = os_error_text(ec);
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      o.error = os_error_text(ec);
      return false;
    }
    const fs::path p = it->path();
    // symlink_status does not follow links, so links to files or directories are neither hashed
    // nor entered.
    const auto st = fs::symlink_status(p);
    const std::string name = p.filename().native();
    const auto dot = name.rfind('.');
    // A name counts only if its last extension is exactly "py" and its dot is not the first
    // character.
    if (fs::is_regular_file(st) && dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "py") {
      // Relative to base, not to dir, so keys carry the package directory name.
      const std::string rel = fs::relative(p, base).native();
      auto bytes = read_file(p);
      if (!bytes) {
        o.error = os_error_text(bytes.error());
        return false;
      }
      const std::string hex = sha256_hex(std::span<const std::uint8_t>(*bytes));
      o.lines.push_back(rel + ":" + hex);
      o.digests[rel] = hex;
    } else if (fs::is_directory(st)) {
      if (!reference_walk(p, base, o)) return false;
    }
  }
  return true;
}

TEST(PythonTree, HashesPythonFilesOnly) {
  TempDir d;
  const fs::path r = d.path();
  put(r / "kavro_engine/__init__.py", "init");
  put(r / "kavro_engine/sub/mod.py", "mod");
  for (const char* f : {"kavro_engine/.py", "kavro_engine/mod.pyc", "kavro_engine/mod.PY", "kavro_engine/mod.py.bak"}) {
    put(r / f, "no");
  }
  put(r / "elsewhere/target.py", "t");
  // A link to a .py file, a link to a directory and a FIFO named .py: none may be hashed.
  fs::create_symlink("../elsewhere/target.py", r / "kavro_engine/link.py");
  fs::create_directory_symlink("../elsewhere", r / "kavro_engine/linked_dir");
  ASSERT_EQ(::mkfifo((r / "kavro_engine/pipe.py").c_str(), 0644), 0);

  const PyOutcome o = run_python(r / "kavro_engine", r);
  EXPECT_FALSE(o.error);
  EXPECT_THAT(o.digests, ElementsAre(Pair("kavro_engine/__init__.py", sha256_hex("init")),
                                     Pair("kavro_engine/sub/mod.py", sha256_hex("mod"))));
  // Line order is not fixed here; MatchesAOneFileAtATimeWalk pins it down against the reference
  // walk.
  EXPECT_THAT(o.lines, ::testing::UnorderedElementsAre("kavro_engine/__init__.py:" + sha256_hex("init"),
                                                       "kavro_engine/sub/mod.py:" + sha256_hex("mod")));

  // a.b.py and names that are not UTF-8 count; two calls append to the same outputs.
  put(r / "kavro_adapters/a.b.py", "ab");
  put(r / "kavro_adapters/caf\xE9.py", "c");
  // Starts from the first outputs, so the second call must append to them, giving four lines.
  PyOutcome both = o;
  ASSERT_TRUE(hash_python_tree(r / "kavro_adapters", r, both.lines, both.digests));
  EXPECT_EQ(both.lines.size(), 4u);
  EXPECT_EQ(both.digests.at("kavro_adapters/a.b.py"), sha256_hex("ab"));
  EXPECT_EQ(both.digests.at("kavro_adapters/caf\xEF\xBF\xBD.py"), sha256_hex("c"));

  // An empty package adds nothing; a base that is not an ancestor fails with its own text.
  fs::create_directories(r / "empty_pkg");
  // An empty package leaves all three fields empty.
  EXPECT_EQ(run_python(r / "empty_pkg", r), PyOutcome{});
  const PyOutcome outside = run_python(r / "kavro_engine", r / "elsewhere");
  ASSERT_TRUE(outside.error);
  EXPECT_THAT(*outside.error, ::testing::MatchesRegex("path " + r.native() + "/kavro_engine/.*\\.py not under root " +
                                                      r.native() + "/elsewhere"));
  // A package that does not exist fails with the OS error text alone.
  EXPECT_EQ(run_python(r / "nope", r).error, "No such file or directory (os error 2)");
}

// Outputs, their order and the error are those of a walk that reads one file after the other,
// whatever the listing order and wherever the failure lies.
TEST(PythonTree, MatchesAOneFileAtATimeWalk) {
  TempDir d;
  const fs::path r = d.path();
  for (int i = 0; i < 120; ++i) put(r / fmt::format("kavro_engine/p{}/m{}.py", i % 5, i), std::to_string(i));
  put(r / "kavro_engine/p3/deep/z.py", "z");
  open_up(r);

  struct Case {
    std::vector<std::string> locked;
  };
  const std::vector<Case> cases = {{{}},
                                   {{"kavro_engine/p2/m17.py"}},
                                   {{"kavro_engine/p1/m6.py", "kavro_engine/p4/m9.py", "kavro_engine/p0/m100.py"}},
                                   {{"kavro_engine/p3/deep", "kavro_engine/p2/m7.py"}}};
  for (const auto& c : cases) {
    // Locks this case's files or directories; the end of the loop restores them so the next case
    // starts unlocked.
    for (const auto& l : c.locked) fs::permissions(r / l, fs::perms::none);
    EXPECT_TRUE(test::run_unprivileged([&] {
      PyOutcome expected;
      // The reference walk runs in the same child, so it sees the same permissions and listing
      // order.
      reference_walk(r / "kavro_engine", r, expected);
      const PyOutcome got = run_python(r / "kavro_engine", r);
      // A case with locked entries must fail, so the comparison cannot pass on two empty outcomes.
      if (!c.locked.empty() && !got.error) return false;
      return got == expected;
    })) << ::testing::PrintToString(c.locked);
    for (const auto& l : c.locked) fs::permissions(r / l, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace kavro::core
