// How each relay maps what the registry sent back: its own status codes, other statuses with
// their standard reason phrases, transport and body failures, and bodies that are no record.
#include <gtest/gtest.h>

#include <string>

#include "kavro/core/registry/device_attestation_relay.hpp"

namespace kavro::core {
namespace {

// Feeds hand-built registry answers straight into each relay's mapping function, with no network,
// and checks the Result each returns. reply builds a received answer with a status and body, and
// no_reply builds a transport failure. failure turns any mapper's Result into the text ok or its
// error string, so one table can hold all six mappers. The tests cover per-relay status texts,
// fallback reason phrases, transport and body-decoding failures, and which 2xx bodies are
// accepted.
RelayAnswer reply(std::uint16_t status, std::string body = "{}") { return RelayReply{status, std::move(body)}; }
RelayAnswer no_reply(std::string why) { return make_err(std::move(why)); }

template <class T>
std::string failure(Result<T, VerifyError> (*map)(const RelayAnswer&), const RelayAnswer& answer) {
  const auto r = map(answer);
  return r ? "ok" : r.error().to_string();
}

TEST(DeviceAttestationReplies, StatusTables) {
  struct Case {
    std::string (*run)(const RelayAnswer&);
    std::uint16_t status;
    std::string expected;
  };
  // Captureless lambdas convert to the function pointer Case::run, which wraps six mappers with
  // different T in one signature.
  const auto nonce = [](const RelayAnswer& a) { return failure(app_attest_nonce_from, a); };
  const auto verify = [](const RelayAnswer& a) { return failure(app_attest_verify_response_from, a); };
  const auto assertion = [](const RelayAnswer& a) { return failure(app_attest_assertion_response_from, a); };
  const auto pi_nonce = [](const RelayAnswer& a) { return failure(integrity_nonce_from, a); };
  const auto pi_verify = [](const RelayAnswer& a) { return failure(integrity_verify_response_from, a); };
  const auto tpm = [](const RelayAnswer& a) { return failure(tpm_attest_response_from, a); };
  // Relay-specific texts: 409 on the two nonce relays, 409 and 503 on the App Attest and Play
  // Integrity verify relays, and 503 on the TPM relay; the assertion relay has none. Every other
  // status, 302 included, falls to the relay's HTTP error line with the standard reason phrase.
  // 599 has no phrase, so it reads <unknown status code>.
  const Case cases[] = {
      {nonce, 409,
       "HTTPS error: App Attest nonce conflict: a nonce was already issued for this session. Wait for it to expire "
       "or use the existing one."},
      {nonce, 503, "HTTPS error: App Attest nonce HTTP error: 503 Service Unavailable"},
      {nonce, 429, "HTTPS error: App Attest nonce HTTP error: 429 Too Many Requests"},
      {verify, 409, "HTTPS error: App Attest nonce already consumed or expired. Request a new nonce."},
      {verify, 503, "HTTPS error: App Attest not configured on registry"},
      {verify, 404, "HTTPS error: App Attest verify HTTP error: 404 Not Found"},
      {verify, 302, "HTTPS error: App Attest verify HTTP error: 302 Found"},
      {assertion, 409, "HTTPS error: App Attest assertion HTTP error: 409 Conflict"},
      {assertion, 503, "HTTPS error: App Attest assertion HTTP error: 503 Service Unavailable"},
      {pi_nonce, 409,
       "HTTPS error: Play Integrity nonce conflict: a nonce was already issued for this session. Wait for it to "
       "expire or use the existing one."},
      {pi_nonce, 503, "HTTPS error: Play Integrity nonce HTTP error: 503 Service Unavailable"},
      {pi_verify, 409, "HTTPS error: Play Integrity nonce already consumed or expired. Request a new nonce."},
      {pi_verify, 503, "HTTPS error: Play Integrity not configured on registry"},
      {pi_verify, 429, "HTTPS error: Play Integrity verify HTTP error: 429 Too Many Requests"},
      {tpm, 503, "HTTPS error: TPM attestation not configured on registry"},
      {tpm, 409, "HTTPS error: TPM attestation verify HTTP error: 409 Conflict"},
      {tpm, 599, "HTTPS error: TPM attestation verify HTTP error: 599 <unknown status code>"},
  };
  // Every case uses the default body {}, so the outcome can only come from the status.
  for (const auto& c : cases) EXPECT_EQ(c.run(reply(c.status)), c.expected) << c.status;
}

TEST(DeviceAttestationReplies, TransportAndBodyFailures) {
  // A transport failure is wrapped as the relay's request-failed text, followed by the reason
  // verbatim.
  EXPECT_EQ(failure(app_attest_verify_response_from, no_reply("connection refused")),
            "HTTPS error: App Attest verify request failed: connection refused");
  EXPECT_EQ(failure(integrity_nonce_from, no_reply("timed out")),
            "HTTPS error: Play Integrity nonce request failed: timed out");
  EXPECT_EQ(failure(tpm_attest_response_from, no_reply("x")), "HTTPS error: TPM attestation verify request failed: x");
  EXPECT_EQ(failure(app_attest_assertion_response_from, no_reply("x")),
            "HTTPS error: App Attest assertion request failed: x");

  // Whatever the reader found wrong, the registry's body is not quoted back.
  for (const char* body : {"not json", R"({"verified":true,"verified":true})", R"({"error":"no verdict"})",
                           R"({"verified":true} trailing)", R"({"verified":true,"pcr_assessment":null})"}) {
    EXPECT_EQ(failure(tpm_attest_response_from, reply(200, body)),
              "HTTPS error: Failed to parse TPM attestation response: error decoding response body")
        << body;
  }
  EXPECT_EQ(failure(app_attest_nonce_from, reply(200, R"({"nonce":"n"})")),
            "HTTPS error: Failed to parse App Attest nonce: error decoding response body");
  EXPECT_EQ(failure(integrity_nonce_from, reply(200, R"({"expires_at":"t"})")),
            "HTTPS error: Failed to parse integrity nonce: error decoding response body");
  // A 201 is not treated as a failure status, so its body is decoded and the array is refused.
  EXPECT_EQ(failure(app_attest_verify_response_from, reply(201, "[]")),
            "HTTPS error: Failed to parse App Attest response: error decoding response body");
  EXPECT_EQ(failure(app_attest_assertion_response_from, reply(200, "{}")),
            "HTTPS error: Failed to parse App Attest assertion response: error decoding response body");
  EXPECT_EQ(failure(integrity_verify_response_from, reply(200, "")),
            "HTTPS error: Failed to parse integrity response: error decoding response body");

  // A 200 whose body could not be read passes the read error through after the parse prefix,
  // instead of the generic decoding text.
  RelayReply unread{200, make_err(std::string("body larger than 16 MiB"))};
  EXPECT_EQ(failure(app_attest_verify_response_from, unread),
            "HTTPS error: Failed to parse App Attest response: body larger than 16 MiB");
}

TEST(DeviceAttestationReplies, AnyTwoHundredStatusCarriesTheVerdict) {
  // A 299 still counts as success, and verified:false with an error is a verdict, not a failure.
  const auto verdict = app_attest_verify_response_from(reply(299, R"({"verified":false,"error":"revoked"})"));
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->verified);
  EXPECT_EQ(verdict->error, "revoked");
  // Object keys are matched by name in any order, and unknown keys are ignored.
  const auto nonce = integrity_nonce_from(reply(200, R"({"expires_at":"2026","nonce":"abc","other":1})"));
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->nonce, "abc");
  EXPECT_EQ(nonce->expires_at, "2026");
  // The counter is the largest 64-bit unsigned value and must come through exactly.
  const auto counter = app_attest_assertion_response_from(reply(200, R"({"verified":true,"counter":18446744073709551615})"));
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->counter, 18446744073709551615ULL);
}

}  // namespace
}  // namespace kavro::core
