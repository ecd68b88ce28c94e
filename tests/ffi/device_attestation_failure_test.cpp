// The handle's device-attestation outcome and the host's report of a failure on the device.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ffi_test_support.hpp"
#include "lib/ffi_support.hpp"

namespace kavro::ffi {
namespace {

// Reads and poisons the handle's device-attestation cache directly, so each test can set up or
// inspect the stored entry around the export.
class DeviceAttestationFailure : public test::HandleTest {
 protected:
  std::optional<DeviceAttestationCache> entry() { return read_device_attestation(handle()->device_attestation_cache); }
  void poison() {
    // Throwing while the write guard is held unwinds through it, which leaves the lock poisoned.
    // The assertion confirms this before the test goes on.
    try {
      auto guard = handle()->device_attestation_cache.write();
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(handle()->device_attestation_cache.is_poisoned());
  }
};

// A reported failure overwrites whatever is stored, here a verified tpm entry. The summary is
// built from the error code, and the detail is the host's message as given.
TEST_F(DeviceAttestationFailure, StoresTheReportedFailureReplacingAnyEntry) {
  EXPECT_FALSE(entry());
  ASSERT_TRUE(store_device_attestation(handle()->device_attestation_cache,
                                       {"tpm", true, "TPM attestation verified", std::nullopt}));

  EXPECT_EQ(kavro_verify_device_attestation_failed(handle(), "ios", -1, "App Attest unsupported"), Success);
  auto e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->platform, "ios");
  EXPECT_FALSE(e->verified);
  EXPECT_EQ(e->summary, "Token acquisition failed (error -1)");
  EXPECT_EQ(e->detail, "App Attest unsupported");
  // One call logs three lines: the entry into the export, the report with all its fields, and the
  // confirmation that the failure was cached.
  EXPECT_TRUE(has(4, "kavro_verify_device_attestation_failed called"));
  EXPECT_TRUE(has(3, "Device attestation failure reported: platform=ios, error_code=-1, message=App Attest unsupported"));
  EXPECT_TRUE(has(4, "kavro_verify_device_attestation_failed: cached failure result"));

  // No message, or one that is not UTF-8: the code names the failure.
  for (const char* message : {static_cast<const char*>(nullptr), "bad \xff text"}) {
    // Each pass replaces the entry again, so the android entry checked is the one from this call,
    // with a detail worded from the code.
    EXPECT_EQ(kavro_verify_device_attestation_failed(handle(), "android", 7, message), Success);
    e = entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->platform, "android");
    EXPECT_EQ(e->summary, "Token acquisition failed (error 7)");
    EXPECT_EQ(e->detail, "Device attestation failed with error code 7");
  }
}

// The platform must be exactly "android" or "ios": wrong case, a trailing space, the empty string
// and "tpm" are all refused. A non-UTF-8 name is reported with the index of its first bad byte, 2
// in "io\xffs".
TEST_F(DeviceAttestationFailure, RefusesBadArgumentsAndLeavesTheEntry) {
  ASSERT_TRUE(store_device_attestation(handle()->device_attestation_cache, {"tpm", true, "ok", std::nullopt}));
  struct Case {
    KavroVerifyHandle* h;
    const char* platform;
    std::string line;
  };
  const Case cases[] = {
      {nullptr, "ios", "kavro_verify_device_attestation_failed: null handle or platform"},
      {handle(), nullptr, "kavro_verify_device_attestation_failed: null handle or platform"},
      {handle(), "IOS", "kavro_verify_device_attestation_failed: invalid platform 'IOS', expected 'android' or 'ios'"},
      {handle(), "Android", "kavro_verify_device_attestation_failed: invalid platform 'Android', expected 'android' or 'ios'"},
      {handle(), "ios ", "kavro_verify_device_attestation_failed: invalid platform 'ios ', expected 'android' or 'ios'"},
      {handle(), "", "kavro_verify_device_attestation_failed: invalid platform '', expected 'android' or 'ios'"},
      {handle(), "tpm", "kavro_verify_device_attestation_failed: invalid platform 'tpm', expected 'android' or 'ios'"},
      {handle(), "io\xffs",
       "kavro_verify_device_attestation_failed: invalid platform UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    // Every refusal returns InvalidArgument and logs its reason. The tpm entry stored first is
    // still there afterwards and still verified.
    EXPECT_EQ(kavro_verify_device_attestation_failed(c.h, c.platform, 1, "m"), InvalidArgument) << c.line;
    EXPECT_TRUE(has(1, c.line)) << c.line;
  }
  const auto e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->platform, "tpm");
  EXPECT_TRUE(e->verified);
}

TEST_F(DeviceAttestationFailure, APoisonedLockIsAnInternalError) {
  poison();
  // With the lock poisoned the call cannot write the entry, so it returns InternalError and logs
  // the lock error; storing directly fails the same way.
  EXPECT_EQ(kavro_verify_device_attestation_failed(handle(), "android", 3, nullptr), InternalError);
  EXPECT_TRUE(has(1, "kavro_verify_device_attestation_failed: mutex poisoned: poisoned lock: another task failed inside"));
  EXPECT_FALSE(entry());  // a poisoned lock reads as no entry
  EXPECT_FALSE(store_device_attestation(handle()->device_attestation_cache, {"tpm", true, "ok", std::nullopt}));
}

}  // namespace
}  // namespace kavro::ffi
