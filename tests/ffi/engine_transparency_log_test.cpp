/*
 * Checks that two verification handles created under a temporary KAVRO_DATA_DIR each get their own
 * transparency log, and that a fresh log reports size 0 and a root of 64 hex zeros.
 */
#include <gtest/gtest.h>

#include "kavro/common/hex.hpp"
#include "lib/ffi_support.hpp"
#include "test_support.hpp"

namespace kavro::ffi {
namespace {

TEST(EngineTransparencyLog, EachHandleStartsWithItsOwnEmptyLog) {
  kavro::test::TempDir dir;
  kavro::test::ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  KavroVerifyHandle* a = kavro_verify_init();
  KavroVerifyHandle* b = kavro_verify_init();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const auto& log = a->engine->transparency_log();
  ASSERT_TRUE(log);
  EXPECT_EQ(*log->size(), 0u);
  EXPECT_EQ(to_hex(*log->root()), std::string(64, '0'));
  // Compares the log objects' addresses, so two handles sharing one log would fail here even
  // though both logs are empty.
  EXPECT_NE(log.get(), b->engine->transparency_log().get());
  kavro_verify_destroy(a);
  kavro_verify_destroy(b);
}

}  // namespace
}  // namespace kavro::ffi
