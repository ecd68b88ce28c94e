// The device-attestation relays against a loopback TLS registry: what each sends, and what
// each makes of the registry's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "async_test.hpp"
#include "kavro/core/https/http_client.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/https/testing.hpp"
#include "kavro/core/registry/device_attestation_relay.hpp"
#include "log_recorder.hpp"
#include "test_servers.hpp"

namespace kavro::core {
namespace {

using namespace std::chrono_literals;
using test::run_awaitable;

// Runs each device-attestation relay against a scripted loopback HTTPS server signed by a
// throwaway PKI, and checks what crosses the wire and what comes back. The fixture builds the PKI
// and starts the server with a trusted leaf. It then installs network settings that trust the PKI
// root and builds a RegistryClient for the server. Each test scripts routes, awaits relays with
// run_awaitable, and inspects server_->requests() and the recorded log events. Proxy variables are
// held empty for the fixture's lifetime so requests reach the loopback server directly.
class DeviceAttestationRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    pki_ = test::TestPki::create(err);
    ASSERT_TRUE(pki_) << err;
    server_ = test::HttpsTestServer::start(*pki_, test::Leaf::Trusted, err);
    ASSERT_TRUE(server_) << err;
    // Trust must be in place before the client is built below. Members are destroyed in reverse
    // order, so client_ goes before trust_, and trust_ before the server and PKI.
    trust_.emplace(https::built_in_network_settings(), pki_->root_pem());
    // The doubled trailing slash does not reach the wire: every recorded path and logged URL below
    // is the bare base URL followed by a single /v1 path.
    auto c = new_registry_client(server_->url() + "//", 5s);
    ASSERT_TRUE(c);
    client_.emplace(std::move(c).value());
  }
  const RegistryClient& target() const { return *client_; }

  std::unique_ptr<test::TestPki> pki_;
  std::unique_ptr<test::HttpsTestServer> server_;
  // Each ScopedEnv holds one proxy variable with no value for the fixture's lifetime, in both
  // upper- and lower-case spellings, so a proxy set in the surrounding environment cannot sit
  // between the client and the loopback server.
  test::ScopedEnv no_proxy_{"HTTPS_PROXY", nullptr};
  test::ScopedEnv no_proxy_lc_{"https_proxy", nullptr};
  test::ScopedEnv no_all_proxy_{"ALL_PROXY", nullptr};
  test::ScopedEnv no_all_proxy_lc_{"all_proxy", nullptr};
  std::optional<https::testing::ScopedNetworkSettings> trust_;
  std::optional<RegistryClient> client_;
};

TEST_F(DeviceAttestationRelays, SendEachRequestAsTheRegistryExpects) {
  test::LogRecorder logs;
  // One scripted answer per route, keyed by method and path. The calls below take them in this
  // order, and the request log is checked against the same order.
  server_->script(R"({"routes": {
    "GET /v1/integrity/ios/nonce": [{"status": 200, "body": "{\"nonce\":\"n1\",\"expires_at\":\"t1\"}"}],
    "POST /v1/integrity/ios/verify": [{"status": 200, "body": "{\"verified\":true,\"device_environment\":{\"is_genuine_device\":true}}"}],
    "POST /v1/integrity/ios/assert": [{"status": 200, "body": "{\"verified\":true,\"counter\":7}"}],
    "GET /v1/integrity/nonce": [{"status": 200, "body": "[\"n2\",\"t2\"]"}],
    "POST /v1/integrity/verify": [{"status": 200, "body": "{\"verified\":false,\"error\":\"x\"}"}],
    "POST /v1/integrity/tpm/verify": [{"status": 200, "body": "{\"verified\":true,\"ek_cert_valid\":true,\"ek_issuer\":\"CA\"}"}]}})");

  const auto nonce = run_awaitable(get_app_attest_nonce(target()));
  ASSERT_TRUE(nonce) << nonce.error().to_string();
  EXPECT_EQ(nonce->nonce, "n1");
  const auto verdict = run_awaitable(verify_app_attest(target(), "att", "kid", "n1"));
  ASSERT_TRUE(verdict) << verdict.error().to_string();
  // The env= part is empty because the scripted device_environment carries only is_genuine_device.
  EXPECT_EQ(summarize_app_attest_response(*verdict), "OK device=GENUINE env=");
  const auto assertion = run_awaitable(verify_app_attest_assertion(target(), "as", "kid", "cd", "n1"));
  ASSERT_TRUE(assertion);
  EXPECT_EQ(assertion->counter, 7u);
  // The Play Integrity nonce answer is a two-element JSON array rather than an object, and it is
  // still read positionally: n2 becomes the nonce and t2 becomes expires_at.
  const auto pi_nonce = run_awaitable(get_integrity_nonce(target()));
  ASSERT_TRUE(pi_nonce);
  EXPECT_EQ(pi_nonce->expires_at, "t2");
  // An empty token is still sent. A verified:false answer with an error comes back as a successful
  // result, not as a failure.
  const auto pi = run_awaitable(verify_integrity_token(target(), "", "n2"));
  ASSERT_TRUE(pi);
  EXPECT_FALSE(pi->verified);
  // The std::nullopt member is left out of the request body: the expected JSON below goes straight
  // from ak_public_key to tpm_version.
  TpmQuoteProof proof{"cQ==", "cw==", "/w==", "bm9uY2U=", "YWs=", std::nullopt, "2.0", "IBM", false};
  const auto tpm = run_awaitable(verify_tpm_attestation(target(), proof));
  ASSERT_TRUE(tpm);
  EXPECT_EQ(summarize_tpm_attest_response(*tpm), "TPM attestation verified, CA");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 6u);
  struct Expected {
    const char* method;
    const char* path;
    const char* body;
  };
  const Expected expected[] = {
      {"GET", "/v1/integrity/ios/nonce", ""},
      {"POST", "/v1/integrity/ios/verify", R"({"attestation":"att","key_id":"kid","nonce":"n1"})"},
      {"POST", "/v1/integrity/ios/assert", R"({"assertion":"as","key_id":"kid","client_data":"cd","nonce":"n1"})"},
      {"GET", "/v1/integrity/nonce", ""},
      {"POST", "/v1/integrity/verify", R"({"integrity_token":"","nonce":"n2"})"},
      {"POST", "/v1/integrity/tpm/verify",
       R"({"quoted":"cQ==","signature":"cw==","pcr_selection":"/w==","nonce":"bm9uY2U=","ak_public_key":"YWs=",)"
       R"("tpm_version":"2.0","manufacturer":"IBM","discrete":false})"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(requests[i].method, expected[i].method) << i;
    EXPECT_EQ(requests[i].path, expected[i].path) << i;
    EXPECT_EQ(requests[i].body, expected[i].body) << i;
    // header returns null when the header is absent. GET requests must carry no Content-Type, and
    // POST requests must carry application/json.
    const std::string* type = requests[i].header("Content-Type");
    if (requests[i].method == std::string("POST")) {
      ASSERT_NE(type, nullptr) << i;
      EXPECT_EQ(*type, "application/json") << i;
    } else {
      EXPECT_EQ(type, nullptr) << i;
    }
  }

  // Each line is written inside its relay's span, also the ones after the registry answered.
  const std::string base = server_->url();
  // Each expected line is paired with the span path it must be recorded under, including the
  // arguments that span records, such as key_id and nonce.
  const struct {
    std::string message;
    const char* spans;
  } lines[] = {
      {"Fetching App Attest nonce from " + base + "/v1/integrity/ios/nonce", "get_app_attest_nonce:"},
      {"App Attest verification complete", "verify_app_attest{key_id=\"kid\" nonce=\"n1\"}:"},
      {"Verifying App Attest assertion at " + base + "/v1/integrity/ios/assert",
       "verify_app_attest_assertion{key_id=\"kid\" nonce=\"n1\"}:"},
      {"Fetching Play Integrity nonce from " + base + "/v1/integrity/nonce", "get_integrity_nonce:"},
      {"Play Integrity verification complete", "verify_integrity_token{nonce=\"n2\"}:"},
      {"TPM attestation verification complete", "verify_tpm_attestation:"},
  };
  const auto events = test::LogRecorder::events();
  for (const auto& l : lines) {
    // Only the first event with a matching message is checked, so each message must be unique
    // across the six relays.
    const auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.message == l.message; });
    ASSERT_NE(it, events.end()) << l.message;
    EXPECT_EQ(it->spans, l.spans) << l.message;
  }
}

TEST_F(DeviceAttestationRelays, MapStatusesBodiesAndUnreachableRegistries) {
  server_->script(R"({"routes": {
    "/v1/integrity/ios/verify": [{"status": 409, "body": "{\"verified\":true}"}],
    "/v1/integrity/verify": [{"status": 503, "body": ""}],
    "/v1/integrity/tpm/verify": [{"status": 200, "body": "{\"verified\":true} {}"}]}})");
  const auto apple = run_awaitable(verify_app_attest(target(), "a", "k", "n"));
  ASSERT_FALSE(apple);
  // The status decides the outcome: the 409 maps to the consumed-nonce text even though its body
  // says verified true.
  EXPECT_EQ(apple.error().to_string(), "HTTPS error: App Attest nonce already consumed or expired. Request a new nonce.");
  const auto pi = run_awaitable(verify_integrity_token(target(), "t", "n"));
  ASSERT_FALSE(pi);
  EXPECT_EQ(pi.error().to_string(), "HTTPS error: Play Integrity not configured on registry");
  const auto tpm = run_awaitable(verify_tpm_attestation(target(), TpmQuoteProof{}));
  ASSERT_FALSE(tpm);
  EXPECT_EQ(tpm.error().to_string(), "HTTPS error: Failed to parse TPM attestation response: error decoding response body");

  // A registry that refuses connections: the transport text, with no port digits in it to be
  // mistaken for a status.
  const int port = test::refused_port();
  const auto refused = new_registry_client("https://127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_TRUE(refused);
  const auto nonce = run_awaitable(get_app_attest_nonce(*refused));
  ASSERT_FALSE(nonce);
  const std::string text = nonce.error().to_string();
  // rfind with position 0 is a prefix test: the text must start with the relay's request-failed
  // prefix.
  EXPECT_EQ(text.rfind("HTTPS error: App Attest nonce request failed: ", 0), 0u) << text;
  // Port digits in the text could be taken for an HTTP status code, so none may appear.
  EXPECT_EQ(text.find(std::to_string(port)), std::string::npos) << text;
}

TEST_F(DeviceAttestationRelays, FailureAnswersWithStalledBodiesReturnAtOnce) {
  // The answers announce a body that never comes; the client's time-out is 8 s, which a relay
  // that waited for the body would spend whole.
  const auto patient = new_registry_client(server_->url() + "//", 8s);
  ASSERT_TRUE(patient);
  const std::pair<int, const char*> cases[] = {{404, "404 Not Found"}, {409, "nonce conflict"}};
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    // Content-Length 1000 with an empty body leaves the body pending. Finishing under 4 s shows
    // the relay builds its error from the status alone, without waiting for the body.
    server_->script(R"({"routes": {"GET /v1/integrity/nonce": [{"status": )" + std::to_string(status) +
                    R"(, "headers": [["Content-Length", "1000"]], "body": ""}]}})");
    const auto start = std::chrono::steady_clock::now();
    const auto nonce = run_awaitable(get_integrity_nonce(*patient));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    ASSERT_FALSE(nonce);
    // A 404 yields the standard reason phrase, and a 409 yields the relay's own nonce-conflict
    // text.
    EXPECT_NE(nonce.error().to_string().find(text), std::string::npos) << nonce.error().to_string();
  }
}

}  // namespace
}  // namespace kavro::core
