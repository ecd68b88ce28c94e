// Key and state files whose names are close to the file-name limit can still be written.
#include <gtest/gtest.h>

#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "test_support.hpp"

namespace kavro {
namespace {

TEST(FilesLongName, WritesAndCreatesNamesUpToTheLimit) {
  test::TempDir tmp;
  for (std::size_t len : {200u, 240u, 255u}) {
    const auto target = tmp / std::string(len, 'a');
    ASSERT_TRUE(write_file_atomic(target, as_bytes("one")).ok()) << len;
    EXPECT_EQ(read_file(target).value(), std::vector<std::uint8_t>({'o', 'n', 'e'}));
    std::filesystem::remove(target);
    auto created = create_file_exclusive(target, as_bytes("two"));
    ASSERT_TRUE(created.ok()) << len;
    EXPECT_TRUE(*created);
  }
  EXPECT_FALSE(write_file_atomic(tmp / std::string(256, 'a'), as_bytes("x")).ok());
  // Nothing is left behind but the targets.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 3u);
}

}  // namespace
}  // namespace kavro
