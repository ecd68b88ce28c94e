// The App Attest and Play Integrity relay exports against a loopback TLS registry standing in
// for the built-in primary registry.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "ffi_test_support.hpp"
#include "lib/ffi_support.hpp"
#include "loopback_registry.hpp"

namespace kavro::ffi {
namespace {

using test::LoopbackRegistry;

// Marker texts are put into requests so that expect_nothing_secret_logged can check that no log
// line ever contains them.
constexpr const char* kSecretAttestation = "ATTESTATION-OBJECT-NEVER-LOGGED";
constexpr const char* kSecretAssertion = "ASSERTION-NEVER-LOGGED";
constexpr const char* kSecretClientData = "CLIENT-DATA-NEVER-LOGGED";
constexpr const char* kSecretToken = "PLAY-INTEGRITY-TOKEN-NEVER-LOGGED";

// Builds a verify request with the fields in the order attestation, key_id, nonce, and with no
// escaping, so arguments must not contain quotes or backslashes. A test below compares the body
// the registry received with this text byte for byte.
std::string verify_request(const std::string& nonce = "nonce-1", const std::string& key_id = "key-id-0123456789abcdef") {
  return std::string(R"({"attestation":")") + kSecretAttestation + R"(","key_id":")" + key_id + R"(","nonce":")" +
         nonce + "\"}";
}

// Each test gets its own loopback registry, started after the handle fixture's setup; a failed
// start stops the test with the server's error. script() programs the routes' answers, and
// requests() counts what the server has received.
class RelayExports : public test::HandleTest {
 protected:
  void SetUp() override {
    test::HandleTest::SetUp();
    std::string error;
    ASSERT_TRUE(registry_.start(error)) << error;
  }
  void script(const std::string& json) { registry_.server->script(json); }
  std::size_t requests() const { return registry_.server->requests().size(); }

  // Runs an export with a request document; the JSON it handed out, or "" when it wrote none.
  std::string call(int32_t (*fn)(KavroVerifyHandle*, const uint8_t*, size_t, uint8_t**, size_t*),
                   const std::string& request, int32_t& rc) {
    // The out-pointer and length start at null and 12345, so take() can tell whether the export
    // wrote either of them.
    uint8_t* out = nullptr;
    size_t len = 12345;
    rc = fn(handle(), reinterpret_cast<const uint8_t*>(request.data()), request.size(), &out, &len);
    return take(out, len, rc);
  }
  std::string call_nonce(int32_t (*fn)(KavroVerifyHandle*, uint8_t**, size_t*), int32_t& rc) {
    uint8_t* out = nullptr;
    size_t len = 12345;
    rc = fn(handle(), &out, &len);
    return take(out, len, rc);
  }
  std::string call_integrity(const char* token, const char* nonce, int32_t& rc) {
    uint8_t* out = nullptr;
    size_t len = 12345;
    rc = kavro_verify_verify_integrity_token(handle(), token, nonce, &out, &len);
    return take(out, len, rc);
  }
  // On failure the export must leave both outputs as they were. On success the len bytes are
  // copied and the buffer is returned to the library with kavro_verify_free rather than the C++
  // allocator.
  static std::string take(uint8_t* out, size_t len, int32_t rc) {
    if (rc != Success) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(len, 12345u);
      return "";
    }
    std::string json(reinterpret_cast<char*>(out), len);
    kavro_verify_free(out);
    return json;
  }
  std::optional<DeviceAttestationCache> entry() { return read_device_attestation(handle()->device_attestation_cache); }
  // Scans every captured message for each of the four markers, so a leak of any request payload
  // into any log line fails the test.
  void expect_nothing_secret_logged() {
    for (const auto& m : logs_.messages())
      for (const char* secret : {kSecretAttestation, kSecretAssertion, kSecretClientData, kSecretToken})
        EXPECT_EQ(m.find(secret), std::string::npos) << m;
  }

  LoopbackRegistry registry_;
};

TEST_F(RelayExports, AppAttestAnswersFromAVerifiedEntryUntilAnotherOutcomeReplacesIt) {
  const std::string verdict =
      R"({"verified":true,"device_environment":{"environment":"production","is_genuine_device":true,)"
      R"("is_unmodified_app":true},"receipt":{"risk_metric":2,"unknown":1}})";
  script(LoopbackRegistry::answer("POST /v1/integrity/ios/verify", 200, verdict));

  int32_t rc = 0;
  // The handed-out JSON is rebuilt, not passed through. The unknown receipt member is dropped,
  // absent members appear as "" or null, and app_identity and error are added as null.
  EXPECT_EQ(call(kavro_verify_app_attest, verify_request(), rc),
            R"({"verified":true,"device_environment":{"environment":"production","is_genuine_device":true,)"
            R"("is_unmodified_app":true},"app_identity":null,"receipt":{"receipt_type":"","risk_metric":2,)"
            R"("creation_date":null},"error":null})");
  EXPECT_EQ(rc, Success);
  ASSERT_EQ(requests(), 1u);
  // The request document reaches the registry byte for byte.
  EXPECT_EQ(registry_.server->requests()[0].body, verify_request());
  auto e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->platform, "ios");
  EXPECT_TRUE(e->verified);
  // The cached entry holds a summary built from the device environment and has no detail.
  EXPECT_EQ(e->summary, "OK device=GENUINE+UNMODIFIED env=production");
  EXPECT_FALSE(e->detail);
  // Only the start of the key_id is checked in the log line.
  EXPECT_TRUE(has(3, "Verifying App Attest attestation: key_id=key-id-012345678"));
  EXPECT_TRUE(has(3, "App Attest verification result: OK device=GENUINE+UNMODIFIED env=production"));

  // The nonce is spent: the same key gets the cached verdict without a relay.
  EXPECT_EQ(call(kavro_verify_app_attest, verify_request("nonce-2"), rc),
            R"({"verified":true,"device_environment":null,"app_identity":null,"receipt":null,"error":null})");
  EXPECT_EQ(rc, Success);
  // There is still only one request: the answer came from the cached entry, and it is a bare
  // verdict without the registry's details.
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(has(3, "App Attest: returning cached successful result (nonce already consumed)"));

  // A failure report for another platform replaces the verified entry, so the same request is
  // relayed again.
  ASSERT_EQ(kavro_verify_device_attestation_failed(handle(), "android", -7, nullptr), Success);
  call(kavro_verify_app_attest, verify_request("nonce-2"), rc);
  EXPECT_EQ(rc, Success);
  EXPECT_EQ(requests(), 2u);
  expect_nothing_secret_logged();
}

// A verified entry vouches for its own key only: bad requests still get their codes, and a
// request about another key is relayed and its verdict replaces the entry.
TEST_F(RelayExports, AVerifiedEntryAnswersOnlyForItsOwnKey) {
  // Three answers are queued on one route and served in order, one per request: yes for key-A, no
  // for key-B, then yes for key-A again.
  script(R"({"routes": {"POST /v1/integrity/ios/verify": [{"status": 200, "body": "{\"verified\":true}"},
    {"status": 200, "body": "{\"verified\":false,\"error\":\"unknown key\"}"},
    {"status": 200, "body": "{\"verified\":true}"}]}})");
  int32_t rc = 0;
  call(kavro_verify_app_attest, verify_request("n-1", "key-A"), rc);
  ASSERT_EQ(rc, Success);
  ASSERT_TRUE(entry() && entry()->verified);
  EXPECT_EQ(entry()->key_id, "key-A");
  // Cache hits are counted now, so the end of the test can show that no later call was answered
  // from the entry.
  const std::size_t cached_lines = count("App Attest: returning cached successful result (nonce already consumed)");

  struct Bad {
    std::string request;
    int32_t code;
    std::string line;
  };
  // Malformed documents are refused before any relay. Unparsable input is a SerializationError and
  // invalid UTF-8 is an InvalidArgument, each with its reason logged; byte index 16 is the
  // position of \xff right after the opening quote.
  const Bad bad[] = {
      {"xx", SerializationError, "kavro_verify_app_attest: invalid JSON: expected value at line 1 column 1"},
      {"", SerializationError, "kavro_verify_app_attest: invalid JSON: EOF while parsing a value at line 1 column 0"},
      {"{\"attestation\":\"\xff\"}", InvalidArgument,
       "kavro_verify_app_attest: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 16"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(call(kavro_verify_app_attest, b.request, rc), "") << b.request;
    EXPECT_EQ(rc, b.code) << b.request;
    EXPECT_TRUE(has(1, b.line)) << b.line;
  }
  // None of the bad requests reached the registry.
  EXPECT_EQ(requests(), 1u);

  // Another key: relayed, and the registry's "no" is what the host gets and what is kept.
  EXPECT_EQ(call(kavro_verify_app_attest, verify_request("n-2", "key-B"), rc),
            R"({"verified":false,"device_environment":null,"app_identity":null,"receipt":null,"error":"unknown key"})");
  EXPECT_EQ(rc, Success);
  EXPECT_EQ(requests(), 2u);
  ASSERT_TRUE(entry());
  EXPECT_FALSE(entry()->verified);
  EXPECT_EQ(entry()->key_id, "key-B");
  // The first key's verdict is gone with its entry: it is relayed again too.
  call(kavro_verify_app_attest, verify_request("n-3", "key-A"), rc);
  EXPECT_EQ(rc, Success);
  EXPECT_EQ(requests(), 3u);
  // The count of cache hits has not changed since the start.
  EXPECT_EQ(count("App Attest: returning cached successful result (nonce already consumed)"), cached_lines);
}

// Whatever the relay's outcome, the export returns Success and puts the failure in the verdict's
// error member. The entry keeps it too, with the summary prefixed "FAILED: " and the error as
// detail. A 409 reads as a spent or expired nonce and 503 as App Attest not configured. Any other
// error status becomes an HTTP error with its reason phrase, and an undecodable body (here a
// duplicated member) is a parse failure.
TEST_F(RelayExports, AppAttestReportsFailedRelaysInsideItsVerdict) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // the result's error member
    std::string summary;
  };
  const std::string expired = "nonce_expired: Nonce already consumed or expired. Get a fresh nonce and re-attest.";
  const Case cases[] = {
      {409, "", expired, "FAILED: " + expired},
      {503, "", "Verification failed: HTTPS error: App Attest not configured on registry",
       "FAILED: Verification failed: HTTPS error: App Attest not configured on registry"},
      {404, "", "Verification failed: HTTPS error: App Attest verify HTTP error: 404 Not Found",
       "FAILED: Verification failed: HTTPS error: App Attest verify HTTP error: 404 Not Found"},
      {200, R"({"verified":true,"verified":true})",
       "Verification failed: HTTPS error: Failed to parse App Attest response: error decoding response body",
       "FAILED: Verification failed: HTTPS error: Failed to parse App Attest response: error decoding response body"},
      {200, R"({"verified":false,"error":"device revoked"})", "device revoked", "FAILED: device revoked"},
  };
  for (const auto& c : cases) {
    script(LoopbackRegistry::answer("POST /v1/integrity/ios/verify", c.status, c.body));
    // Seeded with an unrelated value, so Success must actually be written by the export.
    int32_t rc = -1234;
    const std::string json = call(kavro_verify_app_attest, verify_request(), rc);
    EXPECT_EQ(rc, Success) << c.status;
    // json_text turns the expected error into a JSON string literal for the comparison.
    EXPECT_EQ(json, R"({"verified":false,"device_environment":null,"app_identity":null,"receipt":null,"error":)" +
                        LoopbackRegistry::json_text(c.error) + "}")
        << c.status;
    const auto e = entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->platform, "ios");
    EXPECT_FALSE(e->verified);
    EXPECT_EQ(e->summary, c.summary);
    EXPECT_EQ(e->detail, c.error);
  }
  // The 503 case is also logged with the relay's error.
  EXPECT_TRUE(has(1, "App Attest verification failed: HTTPS error: App Attest not configured on registry"));

  // A registry that refuses connections is a failed relay, not a spent nonce, whatever digits
  // its port has: the transport text carries no port.
  auto net = core::https::network_settings();
  // A fresh seam is aimed at a port that refuses connections, keeping the same root certificate so
  // only the transport differs. Only the start of the error is compared, since the transport's own
  // text follows.
  net.registry_url = "https://127.0.0.1:" + std::to_string(test::refused_port());
  registry_.seam.reset();
  registry_.seam.emplace(net, registry_.pki->root_pem());
  int32_t rc = -1234;
  const std::string json = call(kavro_verify_app_attest, verify_request(), rc);
  EXPECT_EQ(rc, Success);
  EXPECT_NE(json.find(R"("error":"Verification failed: HTTPS error: App Attest verify request failed: )"),
            std::string::npos)
      << json;
  expect_nothing_secret_logged();
}

// All argument and document checks happen before any relay. A null handle, request or output
// pointer is refused and logged as invalid arguments. A missing field, or trailing text after the
// document, is a SerializationError whose log gives the line and column.
TEST_F(RelayExports, AppAttestRequestChecks) {
  int32_t rc = 0;
  uint8_t* out = nullptr;
  size_t len = 0;
  const uint8_t byte = '{';
  EXPECT_EQ(kavro_verify_app_attest(nullptr, &byte, 1, &out, &len), InvalidArgument);
  EXPECT_EQ(kavro_verify_app_attest(handle(), nullptr, 1, &out, &len), InvalidArgument);
  EXPECT_EQ(kavro_verify_app_attest_assertion(handle(), &byte, 1, nullptr, &len), InvalidArgument);
  EXPECT_TRUE(has(1, "kavro_verify_app_attest: invalid arguments"));
  EXPECT_TRUE(has(1, "kavro_verify_app_attest_assertion: invalid arguments"));

  call(kavro_verify_app_attest, "{\"attestation\":\"\xff\"}", rc);
  EXPECT_EQ(rc, InvalidArgument);
  EXPECT_TRUE(has(1, "kavro_verify_app_attest: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 16"));
  call(kavro_verify_app_attest, "", rc);
  EXPECT_EQ(rc, SerializationError);
  call(kavro_verify_app_attest, R"({"attestation":"a","key_id":"k"})", rc);
  EXPECT_EQ(rc, SerializationError);
  EXPECT_TRUE(has(1, "kavro_verify_app_attest: invalid JSON: missing field `nonce` at line 1 column 32"));
  call(kavro_verify_app_attest_assertion, R"({"assertion":"a","key_id":"k","client_data":"c","nonce":"n"} x)", rc);
  EXPECT_EQ(rc, SerializationError);
  EXPECT_TRUE(has(1, "kavro_verify_app_attest_assertion: invalid JSON: trailing characters at line 1 column 62"));
  // Nothing reached the registry, and no entry was written.
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(entry());
}

// Assertions go to their own route and return verified, counter and error. Neither the success nor
// the 409 touches the entry, which is still absent at the end.
TEST_F(RelayExports, AppAttestAssertionRelaysWithoutTouchingTheEntry) {
  const std::string request = std::string(R"({"assertion":")") + kSecretAssertion +
                              R"(","key_id":"key-identifiers\u00e9-long","client_data":")" + kSecretClientData +
                              R"(","nonce":"n"})";
  script(LoopbackRegistry::answer("POST /v1/integrity/ios/assert", 200, R"({"verified":true,"counter":7})"));
  int32_t rc = 0;
  EXPECT_EQ(call(kavro_verify_app_attest_assertion, request, rc), R"({"verified":true,"counter":7,"error":null})");
  EXPECT_EQ(rc, Success);
  EXPECT_TRUE(has(3, "Verifying App Attest assertion: key_id=key-identifiers"));
  // The counter is logged as an optional value, present on success and absent on failure.
  EXPECT_TRUE(has(3, "App Attest assertion result: verified=true, counter=Some(7)"));

  script(LoopbackRegistry::answer("POST /v1/integrity/ios/assert", 409, ""));
  // A 409 here is a failed assertion inside a Success result, with the status and reason phrase in
  // the error.
  EXPECT_EQ(call(kavro_verify_app_attest_assertion, request, rc),
            R"({"verified":false,"counter":null,"error":"Assertion verification failed: HTTPS error: App Attest )"
            R"(assertion HTTP error: 409 Conflict"})");
  EXPECT_EQ(rc, Success);
  EXPECT_TRUE(has(3, "App Attest assertion result: verified=false, counter=None"));
  EXPECT_FALSE(entry());
  expect_nothing_secret_logged();
}

TEST_F(RelayExports, NoncesComeBackAsTheRegistrySentThem) {
  // Two answers are queued per nonce route and served in order. Nonce exports hand out only nonce
  // and expires_at, in that order, whatever order or extra members the registry sent. Unlike the
  // verify exports, a failed fetch returns RequestFailed and hands nothing out.
  script(R"({"routes": {
    "GET /v1/integrity/ios/nonce": [{"status": 200, "body": "{\"expires_at\":\"2026-12-14T12:00:00Z\",\"nonce\":\"ios-n\"}"},
                                    {"status": 409, "body": ""}],
    "GET /v1/integrity/nonce": [{"status": 200, "body": "{\"nonce\":\"pi-n\",\"expires_at\":\"soon\",\"x\":1}"},
                                {"status": 200, "body": "{\"nonce\":\"pi-n\"}"}]}})");
  int32_t rc = 0;
  EXPECT_EQ(call_nonce(kavro_verify_get_app_attest_nonce, rc), R"({"nonce":"ios-n","expires_at":"2026-12-14T12:00:00Z"})");
  EXPECT_EQ(rc, Success);
  EXPECT_TRUE(has(3, "App Attest nonce retrieved successfully"));
  call_nonce(kavro_verify_get_app_attest_nonce, rc);
  EXPECT_EQ(rc, RequestFailed);
  EXPECT_TRUE(has(1, "Failed to get App Attest nonce: HTTPS error: App Attest nonce conflict: a nonce was already "
                     "issued for this session. Wait for it to expire or use the existing one."));

  // The extra member x is dropped.
  EXPECT_EQ(call_nonce(kavro_verify_get_integrity_nonce, rc), R"({"nonce":"pi-n","expires_at":"soon"})");
  EXPECT_EQ(rc, Success);
  EXPECT_TRUE(has(3, "Play Integrity nonce retrieved successfully"));
  // The second Play Integrity answer lacks expires_at, so it cannot be decoded and the call fails.
  call_nonce(kavro_verify_get_integrity_nonce, rc);
  EXPECT_EQ(rc, RequestFailed);
  EXPECT_TRUE(has(1, "Failed to get integrity nonce: HTTPS error: Failed to parse integrity nonce: error decoding "
                     "response body"));

  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(kavro_verify_get_integrity_nonce(nullptr, &out, &len), InvalidArgument);
  EXPECT_EQ(kavro_verify_get_app_attest_nonce(handle(), nullptr, &len), InvalidArgument);
  // Four requests, one per nonce call; the null-argument calls did not reach the registry.
  EXPECT_EQ(requests(), 4u);
  EXPECT_FALSE(entry());
}

TEST_F(RelayExports, PlayIntegrityChecksItsTexts) {
  // Texts are checked before any relay: the token may be 1 to 65535 bytes and the nonce 1 to 255,
  // both UTF-8. One byte more is reported as too long, a null token has its own message, and a
  // nonce pointer below 0x10000 is refused by its address.
  const std::string nonce255(255, 'n'), nonce256(256, 'n'), token65535(65535, 't'), token65536(65536, 't');
  struct Case {
    const char* token;
    const char* nonce;
    std::string line;
  };
  const Case cases[] = {
      {"", "n", "verify_integrity_token: invalid token string: empty string"},
      {token65536.c_str(), "n", "verify_integrity_token: invalid token string: string too long (no null terminator found)"},
      {"t\xff", "n", "verify_integrity_token: invalid token string: invalid UTF-8"},
      {"t", "", "verify_integrity_token: invalid nonce string: empty string"},
      {"t", nonce256.c_str(), "verify_integrity_token: invalid nonce string: string too long (no null terminator found)"},
      {nullptr, "n", "verify_integrity_token: token is null"},
      {"t", reinterpret_cast<const char*>(0x10), "verify_integrity_token: nonce has invalid address 0x10 (below 0x10000, "
                                                 "likely argument shift bug - check FFI call)"},
  };
  int32_t rc = 0;
  for (const auto& c : cases) {
    call_integrity(c.token, c.nonce, rc);
    EXPECT_EQ(rc, InvalidArgument) << c.line;
    EXPECT_TRUE(has(1, c.line)) << c.line;
  }
  uint8_t* out = nullptr;
  size_t len = 0;
  // A null handle logs two lines: a generic one and one naming the export.
  EXPECT_EQ(kavro_verify_verify_integrity_token(nullptr, "t", "n", &out, &len), InvalidArgument);
  EXPECT_TRUE(has(1, "Handle is null"));
  EXPECT_TRUE(has(1, "verify_integrity_token: invalid handle"));
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(entry());

  // The longest texts are relayed as given.
  script(LoopbackRegistry::answer("POST /v1/integrity/verify", 200, R"({"verified":true})"));
  EXPECT_EQ(call_integrity(token65535.c_str(), nonce255.c_str(), rc),
            R"({"verified":true,"device_integrity":null,"app_integrity":null,"account_details":null,"error":null})");
  EXPECT_EQ(rc, Success);
  ASSERT_EQ(requests(), 1u);
  // The longest accepted texts are sent in the request body unchanged.
  EXPECT_EQ(registry_.server->requests()[0].body,
            R"({"integrity_token":")" + token65535 + R"(","nonce":")" + nonce255 + "\"}");
  // The log gives only the token's length, and the nonce cut to its first 16 characters.
  EXPECT_TRUE(has(3, "Verifying Play Integrity token (len=65535, nonce=nnnnnnnnnnnnnnnn...)"));
  EXPECT_TRUE(has(3, "Play Integrity verification: OK device=N/A app=N/A"));
}

// Play Integrity keeps every outcome in the entry. A verdict with missing members is filled out:
// integrity flags default to false and absent texts to null or "". The summary is built from the
// device integrity met, DEVICE here, and the app verdict.
TEST_F(RelayExports, PlayIntegrityKeepsEveryOutcome) {
  script(LoopbackRegistry::answer("POST /v1/integrity/verify", 200,
                                  R"({"verified":true,"device_integrity":{"meets_device_integrity":true,)"
                                  R"("verdicts":["MEETS_DEVICE_INTEGRITY"]},"app_integrity":{"verdict":"PLAY_RECOGNIZED",)"
                                  R"("version_code":-1},"account_details":{}})"));
  int32_t rc = 0;
  EXPECT_EQ(call_integrity(kSecretToken, "abc", rc),
            R"({"verified":true,"device_integrity":{"meets_strong_integrity":false,"meets_device_integrity":true,)"
            R"("meets_basic_integrity":false,"verdicts":["MEETS_DEVICE_INTEGRITY"]},"app_integrity":{)"
            R"("verdict":"PLAY_RECOGNIZED","package_name":null,"version_code":-1},"account_details":{)"
            R"("licensing_verdict":""},"error":null})");
  EXPECT_EQ(rc, Success);
  auto e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->platform, "android");
  EXPECT_TRUE(e->verified);
  EXPECT_EQ(e->summary, "OK device=DEVICE app=PLAY_RECOGNIZED");

  // A 409 is a failed relay: -3, nothing handed out, the failure kept.
  script(LoopbackRegistry::answer("POST /v1/integrity/verify", 409, ""));
  call_integrity(kSecretToken, "abc", rc);
  EXPECT_EQ(rc, RequestFailed);
  // The same text is logged and kept as the entry's detail; the token itself appears in neither.
  const std::string detail = "Failed to verify integrity token: HTTPS error: Play Integrity nonce already consumed or "
                             "expired. Request a new nonce.";
  EXPECT_TRUE(has(1, detail));
  e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->platform, "android");
  EXPECT_FALSE(e->verified);
  EXPECT_EQ(e->summary, "Play Integrity verification failed");
  EXPECT_EQ(e->detail, detail);
  expect_nothing_secret_logged();
}

TEST_F(RelayExports, PlayIntegrityGivesUpOnARegistryThatNeverAnswers) {
  // A route that holds the connection for 30 seconds. The call must give up on its own in under 20
  // seconds and keep the failure, with the transport error as detail.
  script(R"({"routes": {"POST /v1/integrity/verify": [{"hang": true, "hang_s": 30}]}})");
  const auto start = std::chrono::steady_clock::now();
  int32_t rc = 0;
  call_integrity("t", "n", rc);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, RequestFailed);
  EXPECT_LT(took, std::chrono::seconds(20));
  const auto e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->detail->rfind("Failed to verify integrity token: HTTPS error: Play Integrity verify request failed: ", 0),
            0u)
      << *e->detail;
}

TEST_F(RelayExports, APoisonedEntryLockCostsOnlyTheEntry) {
  // A verified ios entry is stored and then the lock is poisoned, so reads find no entry and
  // nothing can be written.
  ASSERT_TRUE(store_device_attestation(handle()->device_attestation_cache, {"ios", true, "OK", std::nullopt}));
  // Throwing with the write guard held poisons the lock.
  try {
    auto guard = handle()->device_attestation_cache.write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  // The Play Integrity route answers 200 once and then 500.
  script(R"({"routes": {
    "POST /v1/integrity/ios/verify": [{"status": 200, "body": "{\"verified\":true}"}],
    "POST /v1/integrity/verify": [{"status": 200, "body": "{\"verified\":true}"}, {"status": 500, "body": ""}]}})");
  int32_t rc = 0;
  // No cached answer: the relay runs, and its outcome is handed out though it cannot be kept.
  call(kavro_verify_app_attest, verify_request(), rc);
  EXPECT_EQ(rc, Success);
  EXPECT_EQ(requests(), 1u);
  call_integrity("t", "n", rc);
  EXPECT_EQ(rc, Success);
  // A successful relay that cannot be cached is logged as a warning.
  EXPECT_TRUE(has(2, "Could not cache attestation result (mutex poisoned): poisoned lock: another task failed inside"));
  call_integrity("t", "n", rc);
  EXPECT_EQ(rc, RequestFailed);
  // This is counted across all three calls, so the App Attest success did not log this line
  // either.
  EXPECT_EQ(count_prefix("Could not cache attestation result"), 1u);  // a failure is skipped without a line
  // No cached failure was reported, since nothing could be written.
  EXPECT_EQ(count("verify_integrity_token: cached failure result"), 0u);
}

TEST_F(RelayExports, RelaysAreRefusedOnTheHandlesOwnWorkers) {
  // A log callback or a task on the handle's workers must not wait on those workers.
  std::promise<std::array<int32_t, 4>> result;
  // The calls run on one of the handle's own worker threads, and the promise carries their four
  // return codes back to the test thread.
  asio::post(handle()->runtime->context(), [&] {
    uint8_t* out = nullptr;
    size_t len = 0;
    const std::string req = verify_request();
    result.set_value({kavro_verify_app_attest(handle(), reinterpret_cast<const uint8_t*>(req.data()), req.size(), &out, &len),
                      kavro_verify_get_integrity_nonce(handle(), &out, &len),
                      kavro_verify_verify_integrity_token(handle(), "t", "n", &out, &len),
                      kavro_verify_tpm_attestation(handle(), "AAAA", &out, &len)});
  });
  // All four exports are refused at once with InternalError and each is logged once; none reached
  // the registry.
  EXPECT_EQ(result.get_future().get(), (std::array<int32_t, 4>{InternalError, InternalError, InternalError, InternalError}));
  for (const char* op : {"kavro_verify_app_attest", "kavro_verify_get_integrity_nonce",
                         "kavro_verify_verify_integrity_token", "kavro_verify_tpm_attestation"}) {
    EXPECT_EQ(count_prefix(std::string(op) + ": called from inside the handle's runtime"), 1u) << op;
  }
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace kavro::ffi
