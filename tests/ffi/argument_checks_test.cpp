/*
 * Tests the guards that the exported calls run on their arguments: a handle is checked by its
 * magic field, a pointer argument must be non-null and not below a low address bound, a C string
 * may hold at most 255 bytes of valid UTF-8, and a process-wide attestation gate refuses signing
 * and public-key calls. The last test covers calls made from the handle's own runtime workers. The
 * fixture points KAVRO_DATA_DIR at a temporary directory before opening its handle, so the handle
 * works inside that directory.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "lib/ffi_support.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro::ffi {
namespace {

using kavro::test::LogCapture;
using kavro::test::ScopedEnv;
using kavro::test::TempDir;

class ArgumentChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", dir_.path().c_str());
    handle_ = kavro_verify_init();  // installs logging so that ERROR lines can be observed
    ASSERT_NE(handle_, nullptr);
    // Drops the lines logged while the handle opened, so each test's log checks see only what the
    // test itself causes.
    log_.clear();
  }
  void TearDown() override { kavro_verify_destroy(handle_); }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> data_;
  LogCapture log_;
  KavroVerifyHandle* handle_ = nullptr;
};

TEST_F(ArgumentChecks, ValidateHandleNamesWhatIsWrong) {
  // A handle-shaped block without runtime or engine, whose magic the test sets by hand.
  KavroVerifyHandle zeroed(nullptr, nullptr, keyring::MutableEd25519Signer("agent_signing"));
  // Cleared again after building the hand-made handle, so the exact list checked below holds only
  // the three refusals.
  log_.clear();
  // A live handle comes back unchanged and logs nothing; each of the three refusals below returns
  // null and logs exactly one line.
  EXPECT_EQ(validate_handle(handle_), handle_);
  EXPECT_EQ(validate_handle(nullptr), nullptr);
  zeroed.magic = 0;
  EXPECT_EQ(validate_handle(&zeroed), nullptr);
  // A freed magic gets its own message, distinct from the generic mismatch logged for zero.
  zeroed.magic = HANDLE_FREED_MAGIC;
  EXPECT_EQ(validate_handle(&zeroed), nullptr);
  zeroed.magic = HANDLE_MAGIC;  // let its destructor run on a consistent object
  const std::vector<std::string> expected = {
      "Handle is null",
      "Handle magic mismatch: expected 7e3a9beefcafe000, got 0 - handle may be corrupted",
      "Handle has been freed (use-after-free detected) - magic is DEAD_BEEF",
  };
  EXPECT_EQ(log_.messages(), expected);
  // Every refusal logs at level 1, the same level the worker-thread test below looks for.
  for (const auto& l : log_.lines()) EXPECT_EQ(l.level, 1);
}

TEST(PointerArgument, RejectsNullAndLowAddresses) {
  EXPECT_EQ(validate_ptr_arg(nullptr, "token"), "token is null");
  // The bound is on the address itself: 0x20 is below 0x10000, so it is refused and the message
  // prints it in hex.
  EXPECT_EQ(validate_ptr_arg(reinterpret_cast<void*>(0x20), "token"),
            "token has invalid address 0x20 (below 0x10000, likely argument shift bug - check FFI call)");
  int x = 0;
  EXPECT_EQ(validate_ptr_arg(&x, "nonce"), std::nullopt);
}

TEST(BoundedText, AcceptsAtMost255Bytes) {
  struct Case {
    std::string input;
    std::optional<std::string> error;
  };
  // The limit counts bytes, not characters: 255 'a' pass and 256 fail, and "caf\xc3\xa9" is 5
  // bytes of valid UTF-8, so it passes.
  const Case cases[] = {
      {"", "empty string"},
      {"token", std::nullopt},
      {std::string(255, 'a'), std::nullopt},
      {std::string(256, 'a'), "string too long (no null terminator found)"},
      {"bad\xff", "invalid UTF-8"},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = read_bounded_c_str(c.input.c_str());
    // The input size is streamed on failure because several inputs are too long to print usefully.
    EXPECT_EQ(r.error, c.error) << c.input.size();
    if (!c.error) {
      EXPECT_EQ(r.text, c.input);
    }
  }
  EXPECT_EQ(read_bounded_c_str(nullptr).error, "null pointer");
  // A buffer with no NUL at all: nothing past the 256th byte may be read (ASan checks it).
  std::vector<char> unterminated(256, 'x');
  EXPECT_EQ(read_bounded_c_str(unterminated.data()).error, "string too long (no null terminator found)");
}

// Each guard raises the gate on construction and lowers it on destruction; the gate reopens only
// when the outermost guard ends.
TEST_F(ArgumentChecks, AttestationGateStaysClosedUntilTheLastAttestationEnds) {
  {
    AttestationRunningGuard first;
    {
      AttestationRunningGuard second;
      EXPECT_TRUE(attestation_running());
    }
    EXPECT_TRUE(attestation_running()) << "one attestation ending must not reopen the gate";
    // Tested before the arguments: NULLs still give -100.
    EXPECT_EQ(kavro_verify_sign(nullptr, nullptr, 0, nullptr, nullptr), AttestationInProgress);
    EXPECT_EQ(kavro_verify_get_public_key(nullptr, nullptr, nullptr, nullptr, nullptr), AttestationInProgress);
    uint8_t* out = nullptr;
    size_t len = 0;
    // The storage descriptor is not behind the gate: it still succeeds on a live handle while the
    // gate is closed.
    EXPECT_EQ(kavro_verify_signer_storage_descriptor(handle_, &out, &len), Success);
    kavro_verify_free(out);
  }
  EXPECT_FALSE(attestation_running());
  EXPECT_TRUE(log_.contains("sign: attestation in progress, returning ATTESTATION_IN_PROGRESS (-100)"));
  EXPECT_TRUE(log_.contains("get_public_key: attestation in progress, returning ATTESTATION_IN_PROGRESS (-100)"));
  EXPECT_TRUE(log_.contains("ATTESTATION_RUNNING flag cleared"));
  const uint8_t data[] = {1};
  uint8_t* sig = nullptr;
  size_t sig_len = 0;
  // With the last guard gone, the same sign call on a real handle succeeds.
  EXPECT_EQ(kavro_verify_sign(handle_, data, sizeof data, &sig, &sig_len), Success);
  kavro_verify_free(sig);
}

TEST_F(ArgumentChecks, BlockingExportFromAWorkerThreadIsRefused) {
  // A log callback or task on the handle's own workers must not wait on those workers.
  std::promise<int32_t> result;
  // The call runs as a task on the handle's runtime context, so it executes on one of the handle's
  // worker threads.
  asio::post(handle_->runtime->context(), [&] {
    const uint8_t data[] = {1, 2, 3};
    uint8_t* sig = nullptr;
    size_t sig_len = 0;
    result.set_value(kavro_verify_sign(handle_, data, sizeof data, &sig, &sig_len));
  });
  // The test thread blocks on the future, so the check only completes if the sign call returns
  // from inside the worker.
  EXPECT_EQ(result.get_future().get(), InternalError);
  bool saw_error = false;
  for (const auto& l : log_.lines())
    if (l.level == 1 && l.message.find("kavro_verify_sign: called from inside the handle's runtime") == 0) saw_error = true;
  EXPECT_TRUE(saw_error);
}

}  // namespace
}  // namespace kavro::ffi
