// kavro_verify_await_key_registration against loopback registries.
#include <gtest/gtest.h>

#include <chrono>

#include "lib/ffi_support.hpp"
#include "ffi_test_support.hpp"
#include "kavro/core/digest.hpp"
#include "registry_servers.hpp"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

// Fixture on HandleTest whose helpers run the wait on the fixture's handle and turn its JSON
// answer into text that exact comparisons can use.
class KeyRegistrationTest : public HandleTest {
 protected:
  // Calls the wait once, checks its return code against expected_rc, and hands back a copy of the
  // JSON text; the library's string is released right after the copy.
  std::string await(int32_t expected_rc = KAVRO_VERIFY_SUCCESS) {
    char* out = nullptr;
    EXPECT_EQ(kavro_verify_await_key_registration(handle(), &out), expected_rc);
    // With no text returned the helper yields an empty string, so a test can still compare the
    // result.
    if (!out) return "";
    std::string text(out);
    kavro_verify_free_string(out);
    return text;
  }
  // Hex SHA-256 of the handle's Ed25519 public key, which the tests put into the registry route
  // /v1/verify/key/<fingerprint> and expect back in the JSON.
  std::string fingerprint() {
    uint8_t* pub = nullptr;
    size_t len = 0;
    EXPECT_EQ(kavro_verify_get_ed25519_public_key(handle(), &pub, &len), KAVRO_VERIFY_SUCCESS);
    std::string fp = core::sha256_hex(std::span<const std::uint8_t>(pub, len));
    kavro_verify_free(pub);
    return fp;
  }
  static long elapsed_of(const std::string& text) {
    const auto at = text.find("\"elapsed_ms\": ");
    // 14 is the length of the "elapsed_ms": key with its trailing space; stol stops at the first
    // non-digit, so for "elapsed_ms": 2013, "attempts": 3 it reads 2013. A missing key gives -1.
    return at == std::string::npos ? -1 : std::stol(text.substr(at + 14));
  }
  // Swaps the number after "elapsed_ms": for N, so "elapsed_ms": 2013, becomes "elapsed_ms": N,
  // and the rest of the JSON can be compared exactly whatever the timing.
  static std::string without_elapsed(std::string text) {
    const auto at = text.find("\"elapsed_ms\": ");
    if (at == std::string::npos) return text;
    // If the digits run to the end of the text, end is npos and the erase count is too large, but
    // erase then stops at the end of the string.
    const auto end = text.find_first_not_of("0123456789", at + 14);
    // Erase and insert, not replace: GCC 12 at -O3 reports an overlapping copy (-Wrestrict)
    // inside std::string's replace here, which cannot happen.
    text.erase(at + 14, end - at - 14);
    text.insert(at + 14, 1, 'N');
    return text;
  }
};

// An attestation marked as running is checked before the arguments: even a call with two null
// pointers returns ATTESTATION_IN_PROGRESS.
TEST_F(KeyRegistrationTest, GateAndArguments) {
  {
    // The inner block ends the guard, so the calls after it see no attestation running and fail
    // only on their null arguments.
    ffi::AttestationRunningGuard running;
    EXPECT_EQ(kavro_verify_await_key_registration(nullptr, nullptr), KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
  }
  EXPECT_TRUE(logs_.contains("await_key_registration: attestation in progress, returning ATTESTATION_IN_PROGRESS (-100)"));
  char* out = nullptr;
  EXPECT_EQ(kavro_verify_await_key_registration(nullptr, &out), KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_EQ(kavro_verify_await_key_registration(handle(), nullptr), KAVRO_VERIFY_INVALID_ARGUMENT);
  // A rejected call leaves result_out untouched.
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(logs_.contains("await_key_registration: null handle or result_out"));
}

// A handle with no key gets the error JSON at once, with elapsed_ms 0, and the primary registry
// receives no request.
TEST_F(KeyRegistrationTest, KeylessHandleAsksNoRegistry) {
  RegistryServers servers;
  std::string err;
  ASSERT_TRUE(servers.start(err)) << err;
  EXPECT_EQ(await(), R"({"status": "error", "error": "no_key_loaded", "elapsed_ms": 0})");
  EXPECT_TRUE(servers.primary->requests().empty());
  EXPECT_TRUE(logs_.contains("await_key_registration: no key loaded"));
}

TEST_F(KeyRegistrationTest, ActiveOnTheThirdCheck) {
  RegistryServers servers;
  std::string err;
  ASSERT_TRUE(servers.start(err)) << err;
  ASSERT_EQ(kavro_verify_generate_key(handle()), KAVRO_VERIFY_SUCCESS);
  const std::string fp = fingerprint();
  // The primary answers 404, then a 200 with found false (a KEY_ACTIVE text does not count without
  // found), then a 200 with found true and status_code 1, which reads as active; the result
  // therefore reports attempts 3.
  servers.primary->script("{\"routes\": {\"/v1/verify/key/" + fp + "\": [{\"status\": 404}, " +
                          R"({"status": 200, "body": "{\"found\": false, \"status\": \"KEY_ACTIVE\", \"status_code\": 0}"},)" +
                          R"({"status": 200, "body": "{\"found\": true, \"status\": \"\", \"status_code\": 1}"}]}})");
  const auto start = std::chrono::steady_clock::now();
  const std::string text = await();
  // Three checks with two waits between them must take at least 1900 ms, on the wall clock and in
  // the reported elapsed_ms alike.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(without_elapsed(text), R"({"status": "active", "fingerprint": ")" + fp + R"(", "elapsed_ms": N, "attempts": 3})");
  EXPECT_GE(elapsed_of(text), 1900);
  EXPECT_EQ(servers.primary->requests().size(), 3u);
  EXPECT_TRUE(servers.us->requests().empty());  // the 404 ended the first check's chain
  // Only the 404 counts as a failed check; the two 200 answers are each logged as a check result.
  EXPECT_EQ(count_prefix("Registry check failed, will retry"), 1u);
  EXPECT_EQ(count_prefix("Registry key check result"), 2u);
  EXPECT_TRUE(logs_.contains("Awaiting key registration in registry (max 5s), fingerprint=\"" + fp + "\""));
}

// The wait reads an answer as the full attestation does: revoked first, then rotated, then
// active, by the status text or the status code. None of these answers is an active key, so the
// wait runs all five checks and ends pending.
TEST_F(KeyRegistrationTest, AnswersTheAttestationDoesNotReadAsActiveEndPending) {
  RegistryServers servers;
  std::string err;
  ASSERT_TRUE(servers.start(err)) << err;
  ASSERT_EQ(kavro_verify_generate_key(handle()), KAVRO_VERIFY_SUCCESS);
  const std::string fp = fingerprint();
  const char* answers[] = {
      R"({\"found\": true, \"status\": \"KEY_ACTIVE\", \"status_code\": 3})",            // revoked by code
      R"({\"found\": true, \"status\": \"revoked (was active)\", \"status_code\": 0})",  // unknown
      R"({\"found\": true, \"status\": \"KEY_INACTIVE\", \"status_code\": 0})",          // unknown
      R"({\"found\": true, \"status\": \"active\", \"status_code\": 0})",                // unknown: case counts
      R"({\"found\": true, \"status\": \"KEY_REVOKED\", \"status_code\": 1})",           // revoked before active
  };
  std::string routes;
  // Joins the five answers into one route list, putting a comma before each entry except the
  // first; each answer is escaped JSON inside the body field.
  for (const char* a : answers) routes += std::string(routes.empty() ? "" : ", ") + R"({"status": 200, "body": ")" + a + "\"}";
  servers.primary->script("{\"routes\": {\"/v1/verify/key/" + fp + "\": [" + routes + "]}}");
  const std::string text = await();
  EXPECT_EQ(without_elapsed(text), R"({"status": "pending", "fingerprint": ")" + fp + R"(", "elapsed_ms": N, "attempts": 5})");
  EXPECT_EQ(servers.primary->requests().size(), 5u);
  // All five answers arrive as results, none as failures, and the wait ends on its 5 s limit.
  EXPECT_EQ(count_prefix("Registry key check result"), 5u);
  EXPECT_EQ(count_prefix("Key registration timeout (5s), returning pending"), 1u);
}

TEST_F(KeyRegistrationTest, UnreachableRegistriesGivePendingAfterFiveChecks) {
  auto net = core::https::built_in_network_settings();
  net.registry_url = "https://127.0.0.1:" + std::to_string(refused_port());
  net.registry_us_url = "https://127.0.0.1:" + std::to_string(refused_port());
  net.registry_eu_url = "https://127.0.0.1:" + std::to_string(refused_port());
  // The three registry URLs point at refused ports for as long as this object lives, which is the
  // rest of the test.
  core::https::testing::ScopedNetworkSettings seam(net);
  ASSERT_EQ(kavro_verify_generate_key(handle()), KAVRO_VERIFY_SUCCESS);
  const std::string fp = fingerprint();
  const std::string text = await();
  EXPECT_EQ(without_elapsed(text), R"({"status": "pending", "fingerprint": ")" + fp + R"(", "elapsed_ms": N, "attempts": 5})");
  // The bounds require the five failed checks to spread over at least four seconds and still
  // finish under thirty.
  EXPECT_GE(elapsed_of(text), 4000);
  EXPECT_LT(elapsed_of(text), 30000);
  EXPECT_EQ(count_prefix("Registry check failed, will retry"), 5u);
  EXPECT_EQ(count_prefix("Key registration timeout (5s), returning pending"), 1u);
}

}  // namespace
}  // namespace kavro::test
