/*
 * Tests kavro_verify_attest_bundle_from_attestation, which reads a full attestation result as
 * JSON, together with key id and attester texts, and writes a bundle JSON. It needs no handle; the
 * fixture opens one only so that log lines can be captured. The bundle helper seeds the out
 * pointer and length with sentinels, so every case can tell whether the call wrote its outputs.
 * Cases cover the smallest accepted result, optional members given as null, a software key
 * attestation, malformed JSON, and null or non-UTF-8 arguments.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kavro_verify.h"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// The smallest result the bundle reads: only the required members.
const std::string kMinimal =
    R"({"valid":false,"level":0,"sources":{"dns_us_reachable":true,"dns_us_valid":true,"dns_eu_reachable":true,)"
    R"("dns_eu_valid":true,"https_reachable":false,"https_valid":false,"validation_status":"x"},"checks_passed":0,)"
    R"("checks_total":0,"diagnostics":"","errors":[],"timestamp":0})";

class BundleExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log bridge comes into being with the first handle.
    data_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", (dir_.path() / "data").c_str());
    handle_ = kavro_verify_init();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { kavro_verify_destroy(handle_); }

  struct Outcome {
    int32_t code;
    std::string json;
    bool out_written;
  };
  // The key id defaults to "k" and the attester to "a", which is why those texts appear in the
  // expected bundles.
  Outcome bundle(std::string_view attestation, std::string_view key_id = "k", std::string_view attester = "a") {
    // The sentinel is the fixture's own address, never a buffer the call could return, and 12345
    // is never a real length here.
    auto* sentinel = reinterpret_cast<uint8_t*>(&dir_);
    uint8_t* out = sentinel;
    size_t len = 12345;
    const int32_t code = kavro_verify_attest_bundle_from_attestation(
        reinterpret_cast<const uint8_t*>(attestation.data()), attestation.size(),
        reinterpret_cast<const uint8_t*>(key_id.data()), key_id.size(),
        reinterpret_cast<const uint8_t*>(attester.data()), attester.size(), &out, &len);
    // Counts as written if either output moved off its sentinel; every failing case expects both
    // untouched.
    Outcome o{code, "", out != sentinel || len != 12345};
    // Only a successful call hands back a buffer, so only then is there anything to copy and free.
    if (code == 0) {
      o.json.assign(reinterpret_cast<const char*>(out), len);
      kavro_verify_free(out);
    }
    return o;
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> data_;
  KavroVerifyHandle* handle_ = nullptr;
};

TEST_F(BundleExport, MinimalResultGivesTheConsensusBundle) {
  const auto o = bundle(kMinimal);
  ASSERT_EQ(o.code, 0);
  // Even with "valid":false the consensus dimension is passed with score 1.0, and custody stays
  // unverified with no platform member.
  EXPECT_EQ(o.json,
            R"({"key_id":"k","registry_consensus":{"passed":true,"attester":"a"},"provenance":{},"hardware_custody":)"
            R"({"verified":false},"transparency_log":{},"rollback_detected":false,"federation_provenance":)"
            R"({"attestations_consumed":[{"dimension":"attestation:registry_consensus","score":1.0,"attester":"a"}]}})");

  // Empty key and attester ranges are texts like any other.
  const auto empty = bundle(kMinimal, "", "");
  ASSERT_EQ(empty.code, 0);
  EXPECT_NE(empty.json.find(R"("key_id":"")"), std::string::npos);
  EXPECT_NE(empty.json.find(R"("score":1.0,"attester":""})"), std::string::npos);
}

// Every optional member of the result may be given as null and then counts as absent.
TEST_F(BundleExport, NullOptionalMembersCountAsAbsent) {
  const std::string minimal_bundle = bundle(kMinimal).json;
  ASSERT_FALSE(minimal_bundle.empty());
  // Each optional member is tried on its own; each must leave the bundle byte-for-byte equal to
  // the minimal one.
  for (const char* member : {"self_verification", "key_attestation", "registry_key_status", "device_attestation",
                             "file_integrity", "python_integrity", "module_integrity", "audit_trail"}) {
    std::string with_null = kMinimal;
    // Inserting at index 1 puts the member right after the opening brace, ahead of "valid", so the
    // trailing comma keeps the JSON well formed.
    with_null.insert(1, std::string("\"") + member + "\":null,");
    const auto o = bundle(with_null);
    EXPECT_EQ(o.code, 0) << member;
    EXPECT_EQ(o.json, minimal_bundle) << member;
  }
  // A member that is not optional still refuses null.
  std::string pending_null = kMinimal;
  pending_null.insert(1, R"("level_pending":null,)");
  EXPECT_EQ(bundle(pending_null).code, KAVRO_VERIFY_SERIALIZATION_ERROR);
}

TEST_F(BundleExport, SoftwareKeyGivesAnUnverifiedCustody) {
  std::string with_key = kMinimal;
  // A SoftwareOnly key gives a passed hardware attestation but a custody platform in lower case,
  // verified false, with score 0.0.
  with_key.insert(1, R"("key_attestation":{"key_type":"local","hardware_type":"SoftwareOnly","has_valid_signature":true,)"
                     R"("binary_version":"3.7.0","running_in_vm":false,"pqc_available":true},)");
  const auto o = bundle(with_key);
  ASSERT_EQ(o.code, 0);
  EXPECT_NE(o.json.find(R"("hardware_attestation":{"passed":true,"attester":"a"})"), std::string::npos) << o.json;
  EXPECT_NE(o.json.find(R"("hardware_custody":{"platform":"softwareonly","verified":false})"), std::string::npos);
  EXPECT_NE(o.json.find(R"({"dimension":"hardware_custody:softwareonly","score":0.0,"attester":"a"})"),
            std::string::npos);
}

TEST_F(BundleExport, MalformedResultWritesNothing) {
  LogCapture logs;
  std::string no_timestamp = kMinimal;
  // The erased text ,"timestamp":0 is exactly 14 characters, which removes a required member while
  // keeping the JSON well formed.
  no_timestamp.erase(no_timestamp.find(R"(,"timestamp":0)"), 14);
  std::string twice = kMinimal;
  // kMinimal already opens with "valid", so this inserted copy makes the member appear twice.
  twice.insert(1, R"("valid":true,)");
  struct Case {
    std::string json;
    std::string log;
  };
  const Case cases[] = {
      {no_timestamp, "invalid attestation JSON: missing field `timestamp` at line 1 column 257"},
      {twice, "invalid attestation JSON: duplicate field `valid` at line 1 column 21"},
      {kMinimal + "x", "invalid attestation JSON: trailing characters at line 1 column 272"},
      {R"({"valid":"yes"})", "invalid attestation JSON: invalid type: string \"yes\", expected a boolean at line 1 column 14"},
      {"", "invalid attestation JSON: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto o = bundle(c.json);
    EXPECT_EQ(o.code, KAVRO_VERIFY_SERIALIZATION_ERROR) << c.json;
    // No malformed case writes the out pointer or the length.
    EXPECT_FALSE(o.out_written) << c.json;
    EXPECT_TRUE(logs.contains("kavro_verify_attest_bundle_from_attestation: " + c.log)) << c.log;
  }
}

TEST_F(BundleExport, BadArgumentsGiveInvalidArgument) {
  LogCapture logs;
  const auto* json = reinterpret_cast<const uint8_t*>(kMinimal.data());
  const uint8_t text[] = {'k'};
  uint8_t* out = nullptr;
  size_t len = 7;
  // A null length pointer is refused before anything is written, so the out pointer stays null.
  EXPECT_EQ(kavro_verify_attest_bundle_from_attestation(json, kMinimal.size(), text, 1, text, 1, &out, nullptr), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(kavro_verify_attest_bundle_from_attestation(nullptr, 0, text, 1, text, 1, &out, &len), -1);
  EXPECT_EQ(kavro_verify_attest_bundle_from_attestation(json, kMinimal.size(), nullptr, 0, text, 1, &out, &len), -1);
  // The null key id was refused without touching the length, which still holds the 7 set above.
  EXPECT_EQ(len, 7u);
  EXPECT_TRUE(logs.contains("kavro_verify_attest_bundle_from_attestation: null arguments"));

  // The key is decoded before the attester: with both bad, only the key is named.
  const auto bad_key = bundle(kMinimal, "ok\xff", "\xc3");
  EXPECT_EQ(bad_key.code, -1);
  EXPECT_FALSE(bad_key.out_written);
  EXPECT_TRUE(logs.contains(
      "kavro_verify_attest_bundle_from_attestation: invalid key_id UTF-8: invalid utf-8 sequence of 1 bytes from index 2"));
  EXPECT_FALSE(logs.contains_prefix("kavro_verify_attest_bundle_from_attestation: invalid attester"));
  // A trailing \xc3 opens a two-byte sequence with nothing after it, which is reported as
  // incomplete from index 1.
  EXPECT_EQ(bundle(kMinimal, "k", "a\xc3").code, -1);
  EXPECT_TRUE(logs.contains(
      "kavro_verify_attest_bundle_from_attestation: invalid attester UTF-8: incomplete utf-8 byte sequence from index 1"));
}

}  // namespace
}  // namespace kavro
