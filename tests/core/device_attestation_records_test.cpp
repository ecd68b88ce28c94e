// The App Attest, Play Integrity and TPM relay records: reading rules, the messages that name
// the records, written forms and the one-line summaries.
#include <gtest/gtest.h>

#include <string>

#include "kavro/core/registry/app_attest.hpp"
#include "kavro/core/registry/play_integrity.hpp"
#include "kavro/core/registry/tpm_attestation.hpp"

namespace kavro::core {
namespace {

// The reader's message without its position, or "ok".
template <class T>
std::string read_message(const std::string& text) {
  const auto r = json::from_json<T>(text);
  return r ? "ok" : r.error().message;
}

TEST(DeviceAttestationRecords, ReadingRulesAndMessages) {
  struct Case {
    // Holds one read_message instantiation per record type, so a single table covers every record.
    std::string (*read)(const std::string&);
    std::string json;
    std::string expected;
  };
  // In the array form, trailing elements may be left off once the rest have defaults. [true] reads
  // an AppAttestVerifyResponse, and [] reads a DeviceEnvironment. But [] lacks verified, so the
  // message states the full count of 5. AppAttestNonce needs both elements, and its object form
  // needs expires_at. A bare number or string where a record is expected is refused with the
  // struct's name, even when nested, as device_environment "x" shows.
  const Case cases[] = {
      // the record's descriptions
      {read_message<AppAttestNonce>, "5", "invalid type: integer `5`, expected struct AppAttestNonce"},
      {read_message<AppAttestNonce>, R"(["n"])", "invalid length 1, expected struct AppAttestNonce with 2 elements"},
      {read_message<AppAttestNonce>, "[]", "invalid length 0, expected struct AppAttestNonce with 2 elements"},
      {read_message<AppAttestNonce>, R"({"nonce":"n"})", "missing field `expires_at`"},
      {read_message<AppAttestVerifyResponse>, "[true]", "ok"},
      {read_message<AppAttestVerifyResponse>, "[]",
       "invalid length 0, expected struct AppAttestVerifyResponse with 5 elements"},
      {read_message<DeviceEnvironment>, "[]", "ok"},
      {read_message<DeviceEnvironment>, R"("x")", "invalid type: string \"x\", expected struct DeviceEnvironment"},
      {read_message<AppAttestVerifyResponse>, R"({"verified":true,"device_environment":"x"})",
       "invalid type: string \"x\", expected struct DeviceEnvironment"},
      {read_message<IntegrityVerifyResponse>, "[]",
       "invalid length 0, expected struct IntegrityVerifyResponse with 5 elements"},
      {read_message<TpmAttestVerifyResponse>, "[]",
       "invalid length 0, expected struct TpmAttestVerifyResponse with 8 elements"},
      {read_message<AppAttestAssertionRequest>, R"(["a","k","c"])",
       "invalid length 3, expected struct AppAttestAssertionRequest with 4 elements"},
      // repeated members, nulls where a default is required, trailing text, unknown members
      {read_message<AppAttestVerifyResponse>, R"({"verified":true,"verified":true})", "duplicate field `verified`"},
      {read_message<AppAttestVerifyResponse>, R"({"verified":true,"device_environment":{"environment":null}})",
       "invalid type: null, expected a string"},
      {read_message<AppAttestVerifyResponse>, R"({"verified":true} x)", "trailing characters"},
      {read_message<AppAttestVerifyResponse>,
       R"({"verified":false,"x":[1,{"y":null}],"app_identity":null,"receipt":{"extra":1}})", "ok"},
      {read_message<TpmAttestVerifyResponse>, R"({"verified":true,"pcr_assessment":null})",
       "invalid type: null, expected struct PcrAssessment"},
      {read_message<TpmAttestVerifyResponse>, R"({"verified":true,"risk_signals":null})",
       "invalid type: null, expected struct TpmRiskSignals"},
      {read_message<TpmAttestVerifyResponse>, R"({"verified":true,"pcr_assessment":{},"risk_signals":{}})", "ok"},
      {read_message<IntegrityVerifyResponse>, R"({"verified":true,"device_integrity":{"verdicts":null}})",
       "invalid type: null, expected a sequence"},
      {read_message<IntegrityVerifyResponse>, R"({"verified":true,"device_integrity":{"verdicts":[1]}})",
       "invalid type: integer `1`, expected a string"},
      // number ranges
      {read_message<AttestationReceipt>, R"({"risk_metric":0})", "ok"},
      {read_message<AttestationReceipt>, R"({"risk_metric":4294967295})", "ok"},
      {read_message<AttestationReceipt>, R"({"risk_metric":-1})", "invalid value: integer `-1`, expected u32"},
      {read_message<AttestationReceipt>, R"({"risk_metric":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {read_message<AttestationReceipt>, R"({"risk_metric":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {read_message<AppAttestAssertionResponse>, R"({"verified":true,"counter":-1})",
       "invalid value: integer `-1`, expected u64"},
      {read_message<AppIntegrity>, R"({"version_code":-1})", "ok"},
      {read_message<AppIntegrity>, R"({"version_code":9223372036854775807})", "ok"},
      {read_message<AppIntegrity>, R"({"version_code":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_message<AppIntegrity>, R"({"version_code":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {read_message<PcrAssessment>, R"({"pcrs_checked":[0,7,255]})", "ok"},
      {read_message<PcrAssessment>, R"({"pcrs_checked":[256]})", "invalid value: integer `256`, expected u8"},
      {read_message<PcrAssessment>, R"({"pcrs_checked":[-1]})", "invalid value: integer `-1`, expected u8"},
      {read_message<PcrAssessment>, R"({"pcrs_checked":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {read_message<PcrAssessment>, R"({"concerns":[3]})", "invalid type: integer `3`, expected a string"},
  };
  // Unknown members are skipped, whatever they hold, and a null app_identity reads as absent. A
  // repeated member, text after the value, or a null where a defaulted member such as environment,
  // pcr_assessment or verdicts is expected is refused. Numbers must be integers in range.
  // risk_metric accepts 0 through 4294967295, version_code accepts -1 through 9223372036854775807,
  // and each PCR index accepts 0 through 255. Any fraction such as 1.5 is refused as the wrong
  // type, not the wrong value.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

TEST(DeviceAttestationRecords, AbsentMembersTakeTheirDefaults) {
  // Only verified is given, so every other member has to fall back to its default for the read to
  // succeed.
  const auto tpm = json::from_json<TpmAttestVerifyResponse>(R"({"verified":true})");
  ASSERT_TRUE(tpm);
  // ek_issuer and error are optional, so converting them to false means they are absent.
  EXPECT_FALSE(tpm->ek_cert_valid || tpm->quote_valid || tpm->nonce_valid || tpm->ek_issuer || tpm->error);
  // The written form carries every member in declaration order. Optional ones are written as null,
  // and absent nested records are written in full with empty arrays and false flags.
  EXPECT_EQ(json::to_json(*tpm),
            R"({"verified":true,"ek_cert_valid":false,"ek_issuer":null,"quote_valid":false,"nonce_valid":false,)"
            R"("pcr_assessment":{"pcrs_checked":[],"pcrs_acceptable":false,"concerns":[]},"error":null,)"
            R"("risk_signals":{"is_firmware_tpm":false,"is_virtual_tpm":false,"unknown_manufacturer":false,)"
            R"("debug_mode":false}})");

  // device_integrity and app_integrity stay null when not given. An empty account_details object
  // takes an empty licensing_verdict.
  const auto account = json::from_json<IntegrityVerifyResponse>(R"({"verified":true,"account_details":{}})");
  ASSERT_TRUE(account);
  EXPECT_EQ(json::to_json(*account),
            R"({"verified":true,"device_integrity":null,"app_integrity":null,)"
            R"("account_details":{"licensing_verdict":""},"error":null})");

  // An empty device_environment still yields an empty environment and false flags. app_identity
  // keeps the given team_id, and receipt_type defaults to an empty string.
  const auto apple = json::from_json<AppAttestVerifyResponse>(
      R"({"verified":true,"device_environment":{},"app_identity":{"team_id":"T"},"receipt":{"risk_metric":3}})");
  ASSERT_TRUE(apple);
  // Absent ids inside app_identity and an absent creation_date are written as null, never left
  // out.
  EXPECT_EQ(json::to_json(*apple),
            R"({"verified":true,"device_environment":{"environment":"","is_genuine_device":false,)"
            R"("is_unmodified_app":false},"app_identity":{"app_id":null,"team_id":"T","bundle_id":null},)"
            R"("receipt":{"receipt_type":"","risk_metric":3,"creation_date":null},"error":null})");
}

TEST(DeviceAttestationRecords, RequestBodiesAreCompactInDeclarationOrder) {
  // The output is compact and escapes the quote in a"tt. An empty nonce is still written as "".
  EXPECT_EQ(json::to_json(AppAttestVerifyRequest{"a\"tt", "k", ""}), R"({"attestation":"a\"tt","key_id":"k","nonce":""})");
  EXPECT_EQ(json::to_json(AppAttestAssertionRequest{"as", "k", "cd", "n"}),
            R"({"assertion":"as","key_id":"k","client_data":"cd","nonce":"n"})");
  EXPECT_EQ(json::to_json(IntegrityVerifyRequest{"", "n"}), R"({"integrity_token":"","nonce":"n"})");

  // Braced initialisation follows member order. The sixth member, ek_cert, is left empty here and
  // the last is discrete.
  TpmQuoteProof proof{"cQ==", "cw==", "/w==", "bm9uY2U=", "YWs=", std::nullopt, "2.0", "IBM", true};
  // Unlike the response records, which write null, an absent ek_cert is left out of the written
  // form entirely.
  EXPECT_EQ(json::to_json(proof),
            R"({"quoted":"cQ==","signature":"cw==","pcr_selection":"/w==","nonce":"bm9uY2U=","ak_public_key":"YWs=",)"
            R"("tpm_version":"2.0","manufacturer":"IBM","discrete":true})");
  proof.ek_cert = "ZWs=";
  proof.discrete = false;
  // Once set, ek_cert sits between ak_public_key and tpm_version, and a false discrete is still
  // written.
  EXPECT_EQ(json::to_json(proof),
            R"({"quoted":"cQ==","signature":"cw==","pcr_selection":"/w==","nonce":"bm9uY2U=","ak_public_key":"YWs=",)"
            R"("ek_cert":"ZWs=","tpm_version":"2.0","manufacturer":"IBM","discrete":false})");
}

// A failed record gives FAILED with its error, or "unknown error". A verified one ignores error,
// and its device is N/A without device_environment. The device is GENUINE+UNMODIFIED when both
// flags hold, GENUINE with only is_genuine_device, and UNVERIFIED otherwise, including when only
// is_unmodified_app holds. env prints the environment string, which is empty by default.
TEST(DeviceAttestationSummaries, AppAttest) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"verified":false})", "FAILED: unknown error"},
      {R"({"verified":false,"error":"bad"})", "FAILED: bad"},
      {R"({"verified":true,"error":"ignored"})", "OK device=N/A env=N/A"},
      {R"({"verified":true,"device_environment":{}})", "OK device=UNVERIFIED env="},
      {R"({"verified":true,"device_environment":{"environment":"production","is_genuine_device":true,)"
       R"("is_unmodified_app":true}})",
       "OK device=GENUINE+UNMODIFIED env=production"},
      {R"({"verified":true,"device_environment":{"is_genuine_device":true}})", "OK device=GENUINE env="},
      {R"({"verified":true,"device_environment":{"is_unmodified_app":true,"environment":"dev"}})",
       "OK device=UNVERIFIED env=dev"},
  };
  // Each body must first pass the reading rules, so a summary is only checked on a record that
  // read.
  for (const auto& [body, line] : cases) {
    const auto r = json::from_json<AppAttestVerifyResponse>(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(summarize_app_attest_response(*r), line) << body;
  }
}

// device is N/A when device_integrity is absent or null and NONE when no flag holds. DEVICE is
// shown over BASIC when both hold, and STRONG is shown for strong alone. app is N/A without
// app_integrity, and otherwise the verdict string, which is empty by default.
TEST(DeviceAttestationSummaries, PlayIntegrity) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"verified":false})", "FAILED: unknown error"},
      {R"({"verified":true})", "OK device=N/A app=N/A"},
      {R"({"verified":true,"device_integrity":null,"app_integrity":{}})", "OK device=N/A app="},
      {R"({"verified":true,"device_integrity":{}})", "OK device=NONE app=N/A"},
      {R"({"verified":true,"device_integrity":{"meets_basic_integrity":true}})", "OK device=BASIC app=N/A"},
      {R"({"verified":true,"device_integrity":{"meets_device_integrity":true,"meets_basic_integrity":true}})",
       "OK device=DEVICE app=N/A"},
      {R"({"verified":true,"device_integrity":{"meets_strong_integrity":true},)"
       R"("app_integrity":{"verdict":"PLAY_RECOGNIZED"}})",
       "OK device=STRONG app=PLAY_RECOGNIZED"},
  };
  for (const auto& [body, line] : cases) {
    const auto r = json::from_json<IntegrityVerifyResponse>(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(summarize_integrity_verdict(*r), line) << body;
  }
}

// The issuer is appended only when ek_cert_valid is true and ek_issuer is present. fTPM is
// appended when is_firmware_tpm holds, after the issuer when both apply. Failure text reads "TPM
// attestation failed" with the error, or "unknown error".
TEST(DeviceAttestationSummaries, Tpm) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"verified":false})", "TPM attestation failed: unknown error"},
      {R"({"verified":false,"error":"quote"})", "TPM attestation failed: quote"},
      {R"({"verified":true})", "TPM attestation verified"},
      {R"({"verified":true,"ek_cert_valid":true,"ek_issuer":"Infineon"})", "TPM attestation verified, Infineon"},
      {R"({"verified":true,"ek_cert_valid":false,"ek_issuer":"Infineon"})", "TPM attestation verified"},
      {R"({"verified":true,"ek_cert_valid":true})", "TPM attestation verified"},
      {R"({"verified":true,"risk_signals":{"is_firmware_tpm":true}})", "TPM attestation verified, fTPM"},
      {R"({"verified":true,"ek_cert_valid":true,"ek_issuer":"AMD","risk_signals":{"is_firmware_tpm":true}})",
       "TPM attestation verified, AMD, fTPM"},
  };
  for (const auto& [body, line] : cases) {
    const auto r = json::from_json<TpmAttestVerifyResponse>(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(summarize_tpm_attest_response(*r), line) << body;
  }
}

}  // namespace
}  // namespace kavro::core
