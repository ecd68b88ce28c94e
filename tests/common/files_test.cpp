/*
 * Tests the file helpers: atomic replacement and exclusive creation leave owner-only files and no
 * temporaries, reading a secret file narrows its mode without ever widening it, and opens below a
 * directory descriptor refuse links, FIFOs, directories and escapes. The two open functions run
 * under both resolution paths through a parameterized fixture that flips a process-wide switch and
 * always sets it back to the openat2 path. The last group covers the hex helpers and the sweep of
 * temporaries left by dead writers.
 */
#include "kavro/common/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavro/common/hex.hpp"
#include "test_support.hpp"

namespace kavro {
namespace {

using kavro::test::TempDir;

// Keeps the permission bits together with setuid, setgid and sticky; the stat result is not
// checked, so a missing file leaves st zeroed and gives 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesWholeFilesOwnerOnly) {
  TempDir dir;
  const auto target = dir / "key";
  kavro::test::write_text(target, "old contents that are longer");
  ::chmod(target.c_str(), 0644);
  // The old file was 0644, and the replacement still comes out 0600, so the mode is not carried
  // over from the file it replaces.
  ASSERT_TRUE(write_file_atomic(target, as_bytes("new")));
  EXPECT_EQ(kavro::test::read_text(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWrite, FailureLeavesTheOldFile) {
  TempDir dir;
  const auto target = dir / "missing-dir" / "key";
  auto r = write_file_atomic(target, as_bytes("x"));
  ASSERT_FALSE(r);
  // The parent directory does not exist, so not even the temporary can be made; the text carries
  // errno 2 in the "(os error N)" form.
  EXPECT_EQ(os_error_text(r.error()), "No such file or directory (os error 2)");
}

TEST(ExclusiveCreate, NeverReplaces) {
  TempDir dir;
  const auto target = dir / "master.key";
  auto first = create_file_exclusive(target, as_bytes("first"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = create_file_exclusive(target, as_bytes("second"));
  ASSERT_TRUE(second);
  // An existing target is not an error: the call succeeds with false and keeps the first contents.
  EXPECT_FALSE(*second);
  EXPECT_EQ(kavro::test::read_text(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
}

// Closing a secret file up removes access and never adds any, also not for the owner.
TEST(SecretFiles, TighteningOnlyRemovesAccess) {
  TempDir dir;
  const auto target = dir / "secret";
  const struct {
    unsigned before;
    unsigned after;
  } rows[] = {{0400, 0400}, {0600, 0600}, {0644, 0600}, {0640, 0600}, {0604, 0600}, {0700, 0700}, {0777, 0700}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << row.before);
    std::filesystem::remove(target);
    kavro::test::write_text(target, "seed");
    ASSERT_EQ(::chmod(target.c_str(), row.before), 0);
    auto read = read_secret_file(target, /*owner_only=*/true);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(as_bytes("seed")));
    EXPECT_EQ(mode_of(target), row.after);

    // The read above already changed the mode, so it is set back before restrict_mode is checked
    // on its own.
    ASSERT_EQ(::chmod(target.c_str(), row.before), 0);
    restrict_mode(target, 0600);
    // restrict_mode only masks: 0700 becomes 0600 and 0400 stays 0400.
    EXPECT_EQ(mode_of(target), row.before & 0600u);
  }
}

// Both opens below a directory, once through openat2 and once the way they go on kernels
// without it.
class ResolutionPaths : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { files_testing::use_component_walk(GetParam()); }
  // The switch is process-wide; without this reset every test run after the ComponentWalk case
  // would take that path too.
  void TearDown() override { files_testing::use_component_walk(false); }
};
INSTANTIATE_TEST_SUITE_P(Files, ResolutionPaths, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "ComponentWalk" : "Openat2"; });

// Nothing below the directory is reached through a link, and nothing but a regular file is
// opened (a FIFO is refused at once instead of waited on).
TEST_P(ResolutionPaths, BeneathOpensRegularFilesOnlyNeverThroughALink) {
  TempDir d;
  std::filesystem::create_directories(d / "sub/inner");
  test::write_text(d / "sub/inner/f.txt", "f");
  std::filesystem::create_symlink("f.txt", d / "sub/inner/link.txt");
  std::filesystem::create_directory_symlink("inner", d / "sub/alias");
  // Opened without a writer, a FIFO would block; the invalid_argument case below shows it is
  // refused before that.
  ASSERT_EQ(::mkfifo((d / "sub/pipe").c_str(), 0644), 0);
  const UniqueFd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);

  EXPECT_TRUE(open_regular_file_beneath(dir.get(), "sub/inner/f.txt"));
  // A doubled slash resolves like a single one.
  EXPECT_TRUE(open_regular_file_beneath(dir.get(), "sub//inner/f.txt"));
  struct Case {
    const char* relative;
    std::errc error;
  };
  // Here any link fails with ELOOP, both as the last component and as a directory midway, unlike
  // open_regular_file_inside.
  for (const Case& c : {Case{"sub/inner/link.txt", std::errc::too_many_symbolic_link_levels},
                        Case{"sub/alias/f.txt", std::errc::too_many_symbolic_link_levels},
                        Case{"sub/pipe", std::errc::invalid_argument}, Case{"sub/inner", std::errc::is_a_directory},
                        Case{"sub/none", std::errc::no_such_file_or_directory}}) {
    auto r = open_regular_file_beneath(dir.get(), c.relative);
    ASSERT_FALSE(r) << c.relative;
    EXPECT_EQ(r.error(), c.error) << c.relative;
  }
}

// Links that stay below the directory are followed, through any number of steps; a path or a
// link that leaves it fails with EXDEV and whatever it names is never opened.
TEST_P(ResolutionPaths, InsideFollowsLinksThatStayBelowTheDirectory) {
  TempDir d;
  const auto root = d / "root";
  std::filesystem::create_directories(root / "releases/1.2/pkg");
  std::filesystem::create_directories(d / "outside");
  test::write_text(root / "releases/1.2/pkg/f.txt", "f");
  test::write_text(d / "outside/secret.txt", "secret");
  std::filesystem::create_directory_symlink("releases/1.2/pkg", root / "pkg");
  // Resolves by going up to root, then through the pkg directory link.
  std::filesystem::create_symlink("../pkg/f.txt", root / "releases/up.txt");  // up, then through a link
  std::filesystem::create_symlink("chain2", root / "chain1");
  // chain1 leads to chain2, which leads through the pkg link and a "." step, so three links in a
  // row.
  std::filesystem::create_symlink("pkg/./f.txt", root / "chain2");
  std::filesystem::create_symlink("../outside/secret.txt", root / "escape.txt");
  // An absolute target is refused as leaving the directory, even though it names a real file.
  std::filesystem::create_symlink(d / "outside/secret.txt", root / "absolute.txt");
  std::filesystem::create_directory_symlink("../outside", root / "out");
  // A link to itself ends in ELOOP rather than EXDEV.
  std::filesystem::create_symlink("loop", root / "loop");
  std::filesystem::create_symlink("nothing", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("pipe", root / "pipe-link");
  const UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  // Records opens under outside, so the empty check at the end shows escapes fail before their
  // target is ever opened.
  test::OpenWatch outside(d / "outside");
  ASSERT_TRUE(outside.armed());

  for (const char* relative : {"releases/1.2/pkg/f.txt", "pkg/f.txt", "releases/up.txt", "chain1",
                               "releases/../pkg/f.txt"}) {
    // "releases/../pkg/f.txt" succeeds because the ".." step stays below root.
    auto r = open_regular_file_inside(dir.get(), relative);
    ASSERT_TRUE(r) << relative << ": " << r.error().message();
    char c = 0;
    EXPECT_EQ(::read(r->get(), &c, 1), 1);
    EXPECT_EQ(c, 'f') << relative;
  }
  struct Case {
    const char* relative;
    std::errc error;
  };
  for (const Case& c : {Case{"escape.txt", std::errc::cross_device_link},
                        Case{"absolute.txt", std::errc::cross_device_link},
                        Case{"out/secret.txt", std::errc::cross_device_link},
                        Case{"../outside/secret.txt", std::errc::cross_device_link},
                        Case{"pkg/../../../../outside/secret.txt", std::errc::cross_device_link},
                        Case{"loop", std::errc::too_many_symbolic_link_levels},
                        Case{"dangling", std::errc::no_such_file_or_directory},
                        Case{"pipe-link", std::errc::invalid_argument},
                        Case{"pkg", std::errc::is_a_directory},
                        Case{"pkg/f.txt/x", std::errc::not_a_directory}}) {
    // "pkg/../../../../outside" fails with EXDEV even though a later step names outside, and
    // "pkg/f.txt/x" fails with ENOTDIR because a file cannot be walked through.
    auto r = open_regular_file_inside(dir.get(), c.relative);
    ASSERT_FALSE(r) << c.relative;
    EXPECT_EQ(r.error(), c.error) << c.relative;
  }
  EXPECT_TRUE(outside.opened().empty());
}

TEST(Hex, RoundTripAndRejects) {
  const std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00abff");
  // Uppercase digits are accepted on input, while output is always lowercase.
  EXPECT_EQ(from_hex("00ABff"), bytes);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_TRUE(constant_time_equal(bytes, bytes));
  // Inputs of different lengths compare unequal.
  EXPECT_FALSE(constant_time_equal(bytes, std::vector<std::uint8_t>{0x00, 0xab}));
}

// A writer killed mid-write leaves its temporary file behind; the next successful write of the
// same target removes it, but never the file of a writer that is still running (it holds a lock).
TEST(AtomicWrite, NextWriteRemovesTemporariesOfDeadWritersOnly) {
  struct Case {
    const char* name;
    bool writer_alive;
    bool removed;
  };
  // Only target + ".tmp-" + 16 lowercase hex digits, or ".tmp-" + 16 digits, is swept; the
  // uppercase, short and other-target names must survive.
  const Case cases[] = {
      {"key.tmp-0123456789abcdef", false, true},
      {".tmp-fedcba9876543210", false, true},             // the short form used for very long names
      {"key.tmp-0123456789abcdee", true, false},          // a live writer's file
      {"key.tmp-0123456789ABCDEF", false, false},         // not a name the writer makes
      {"key.tmp-0123", false, false},
      {"other.tmp-0123456789abcdef", false, false},       // another target's
  };
  // Both write paths run the same sweep, each in a fresh directory.
  for (bool exclusive : {false, true}) {
    TempDir dir;
    std::vector<int> locks;
    for (const auto& c : cases) {
      kavro::test::write_text(dir / c.name, "partial");
      if (c.writer_alive) {
        // A read-only descriptor is enough for flock; while this lock is held the file counts as a
        // live writer's and must stay.
        const int fd = ::open((dir / c.name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        locks.push_back(fd);
      }
    }
    if (exclusive) {
      ASSERT_TRUE(create_file_exclusive(dir / "key", as_bytes("new")));
    } else {
      ASSERT_TRUE(write_file_atomic(dir / "key", as_bytes("new")));
    }
    EXPECT_EQ(kavro::test::read_text(dir / "key"), "new");
    for (const auto& c : cases) {
      EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name << (exclusive ? " (exclusive)" : "");
    }
    // Closing the descriptors releases the locks, and only after the existence checks.
    for (int fd : locks) ::close(fd);
  }
}

}  // namespace
}  // namespace kavro
