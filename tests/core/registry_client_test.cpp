// The registry lookups over loopback HTTPS: URLs, status mapping, records, texts and log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "async_test.hpp"
#include "kavro/core/registry/registry_client.hpp"
#include "kavro/core/tree_verify/tree_verify.hpp"
#include "registry_servers.hpp"
#include "test_support.hpp"

namespace kavro::core {
namespace {

using namespace std::chrono_literals;
using test::json_str;
using test::RegistryLog;

TEST(RegistryChecks, ProjectNames) {
  const std::string empty_msg =
      "HTTPS error: RegistryClient: project must be non-empty (e.g., \"kavro-verify\", \"kavro-agent\"); v1.11.0 made "
      "project mandatory to prevent the server-side default-to-kavro-agent behavior that caused cross-project "
      "pollution";
  // The empty name has its own message, separate from the kebab-case text that other bad names
  // get.
  auto e = check_project_name("");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), empty_msg);
  // One letter or digit is enough and inner dashes may repeat; a leading or trailing dash,
  // uppercase, underscore, dot or space is refused, each as an HttpsError.
  for (const char* ok : {"kavro-agent", "a", "7", "kavro--agent"}) EXPECT_TRUE(check_project_name(ok)) << ok;
  for (const char* bad : {"-kavro", "kavro-", "-", "Kavro", "kavro_agent", "kavro.agent", "kavro agent"}) {
    auto r = check_project_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, VerifyError::Kind::HttpsError);
  }
  EXPECT_EQ(check_project_name("Kavro_Agent").error().message,
            "RegistryClient: project \"Kavro_Agent\" is not kebab-case ASCII (`[a-z0-9-]+`, no leading/trailing dash)");
  EXPECT_EQ(check_project_name("a\"b\\").error().message,
            "RegistryClient: project \"a\\\"b\\\\\" is not kebab-case ASCII (`[a-z0-9-]+`, no leading/trailing dash)");
}

TEST(RegistryChecks, RetryAfterStatusMappingAndSegments) {
  // Only whole delay-seconds are read: surrounding spaces and one leading plus are allowed, while
  // a minus sign, fraction, HTTP-date, second sign, inner space or a value one past the 64-bit
  // maximum gives no value rather than a clamped one.
  EXPECT_EQ(parse_retry_after(" 30 "), 30u);
  EXPECT_EQ(parse_retry_after("+7"), 7u);
  EXPECT_EQ(parse_retry_after("0"), 0u);
  for (const char* none : {"-1", "1.5", "", "Wed, 21 Oct 2015 07:28:00 GMT", "18446744073709551616", "+", "++1", "1 2"})
    EXPECT_FALSE(parse_retry_after(none)) << none;
  https::Response r;
  // The header name matches case-insensitively and a tab is trimmed, but a trailing non-ASCII
  // no-break space is not treated as whitespace, so that header yields nothing.
  r.headers = {{"Retry-After", "3\xC2\xA0"}};
  EXPECT_FALSE(retry_after_of(r));
  r.headers = {{"retry-after", "\t4"}};
  EXPECT_EQ(retry_after_of(r), 4u);

  const std::string url = "https://r/v1/x?project=p";
  // Success statuses map to no error; 404 and 429 have their own texts, with 429 printing the
  // delay in a Some(30) or None form, and other codes, redirects included, become a generic HTTP
  // error naming the URL.
  EXPECT_TRUE(map_http_status(204, url, std::nullopt));
  EXPECT_EQ(map_http_status(404, url, std::nullopt).error().to_string(), "Registry resource not found: " + url);
  auto rl = map_http_status(429, url, 30);
  EXPECT_EQ(rl.error().to_string(), "Registry rate-limited at " + url + " (retry after Some(30)s)");
  for (std::uint16_t s : {301, 403, 503})
    EXPECT_EQ(map_http_status(s, url, std::nullopt).error().to_string(),
              "HTTPS error: Registry HTTP error: " + std::to_string(s) + " (" + url + ")");

  // Only letters, digits and ~ _ . - pass unchanged; every other byte is percent-encoded in
  // uppercase hex, raw bytes such as 0xFF included.
  EXPECT_EQ(encode_path_segment("a/b?c#d%e f~_.-Z9").value(), "a%2Fb%3Fc%23d%25e%20f~_.-Z9");
  EXPECT_EQ(encode_path_segment("\xFF").value(), "%FF");
  // A segment of exactly "." or ".." is refused because URL resolution would treat it as a
  // dot-segment; "..." is an ordinary name.
  EXPECT_FALSE(encode_path_segment(".."));
  EXPECT_FALSE(encode_path_segment("."));
  EXPECT_TRUE(encode_path_segment("..."));
}

TEST(RegistryChecks, BaseUrlsAndPins) {
  EXPECT_EQ(trim_trailing_slashes("https://r/"), "https://r");
  EXPECT_EQ(trim_trailing_slashes("https://r///"), "https://r");
  EXPECT_EQ(trim_trailing_slashes("https://r/a/b"), "https://r/a/b");
  // Every trailing slash goes, so a base of only slashes becomes empty.
  EXPECT_EQ(trim_trailing_slashes("////"), "");
  EXPECT_EQ(new_registry_client("https://r//", 30s)->base_url, "https://r");
  // The client's request timeout is 8000 ms here even though 30 s is passed.
  EXPECT_EQ(new_registry_client("https://r//", 30s)->client.options().request_timeout, 8000ms);

  // A lowercase "sha256:" prefix is dropped and hex digits of either case are accepted; nothing
  // after the prefix gives an empty pin.
  EXPECT_EQ(decode_certificate_pin("sha256:AB01").value(), (std::vector<std::uint8_t>{0xAB, 0x01}));
  EXPECT_EQ(decode_certificate_pin("ab01").value(), (std::vector<std::uint8_t>{0xAB, 0x01}));
  EXPECT_TRUE(decode_certificate_pin("sha256:").value().empty());
  struct Case {
    const char* pin;
    const char* message;
  } cases[] = {
      {"SHA256:abc", "HTTPS error: Invalid certificate fingerprint: Invalid character 'S' at position 0"},
      {"abc", "HTTPS error: Invalid certificate fingerprint: Odd number of digits"},
      {"a'", "HTTPS error: Invalid certificate fingerprint: Invalid character '\\'' at position 1"},
      {"ab\xE9" "0", "HTTPS error: Invalid certificate fingerprint: Invalid character '\xC3\xA9' at position 2"},
      {"\n0", "HTTPS error: Invalid certificate fingerprint: Invalid character '\\n' at position 0"},
  };
  // The prefix match is case-sensitive, so "SHA256:" is read as hex and fails on 'S'; bad
  // characters are reported escaped and by character position, with the byte 0xE9 shown as the
  // character of that code point.
  for (const auto& c : cases) {
    auto r = create_pinned_https_client("https://r/", 5s, std::string(c.pin));
    ASSERT_FALSE(r) << c.pin;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // The pinned client keeps the decoded pin bytes and the trimmed base URL.
  auto pinned = create_pinned_https_client("https://r/", 5s, std::string("sha256:AB01"));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->base_url, "https://r");
  EXPECT_EQ(pinned->client.options().pin, (std::vector<std::uint8_t>{0xAB, 0x01}));
}

TEST(RegistryRecords, KeyVerificationResponseReadingRules) {
  // Objects need found, status and status_code; other fields may be null or absent and unknown
  // keys are ignored. Arrays are read by position, status fourth and status_code fifth, so four
  // elements lack the required status_code although the message counts all 12 fields. status_code
  // must fit i32, so 2147483648, one past its maximum, fails, and activated_at must be an integer.
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  } cases[] = {
      {R"({"found": false, "status": "unknown", "status_code": 0})", ""},
      {R"({"found": true, "key_id": null, "status": "a", "status_code": -5, "activated_at": null, "x": [1]})", ""},
      {R"([true, "k", null, "a", 1])", ""},
      {R"([true, "k", null, "a"])", "invalid length 4, expected struct KeyVerificationResponse with 12 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct KeyVerificationResponse"},
      {R"({"found": true, "status": "a"})", "missing field `status_code`"},
      {R"({"found": true, "status": null, "status_code": 0})", "invalid type: null, expected a string"},
      {R"({"found": "yes", "status": "a", "status_code": 0})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"found": true, "status": "a", "status_code": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"found": true, "status": "a", "status_code": 0, "activated_at": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"found": true, "found": true, "status": "a", "status_code": 0})", "duplicate field `found`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<KeyVerificationResponse>(std::string_view(c.json));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
  auto full = json::from_json<KeyVerificationResponse>(std::string_view(R"({"found": true, "status": "a", "status_code": 0})"));
  ASSERT_TRUE(full);
  // Optional fields left out of the object read as empty.
  EXPECT_FALSE(full->key_id || full->org_id || full->activated_at || full->revocation_reason);
}

class RegistryLookupTest : public ::testing::Test {
 protected:
  // Each test starts the loopback servers and a client on the primary one; run drives a lookup to
  // completion on the two-thread runtime.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(servers_.start(err)) << err;
    auto c = new_registry_client(servers_.primary->url("/"), 5s);
    ASSERT_TRUE(c);
    client_.emplace(std::move(c).value());
  }
  // Replaces the primary server's route table with one route whose answers form a JSON array; a
  // route with two answers serves them to two successive requests, as the manifest test relies on.
  void script(const std::string& path, const std::string& answers) {
    servers_.primary->script("{\"routes\": {" + json_str(path) + ": " + answers + "}}");
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return test::run_awaitable(rt_, std::move(aw));
  }

  // Members are destroyed in reverse order: the log, then the runtime, then the client, then the
  // servers.
  test::RegistryServers servers_;
  std::optional<RegistryClient> client_;
  Runtime rt_{2};
  RegistryLog log_;
};

TEST_F(RegistryLookupTest, FetchesABuildRecord) {
  // The project goes in the query after the version path segment; the lookup logs the URL at debug
  // level and then the record's build_id and file count.
  script("/v1/builds/3.7.0?project=kavro-agent", std::string("[{\"status\": 200, \"body\": ") + json_str(test::kBuildRecordJson) + "}]");
  auto r = run(client_->get_build_by_version("kavro-agent", "3.7.0"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->build_id, "b-1");
  EXPECT_EQ(r->file_manifest_count, 2);
  const auto events = RegistryLog::events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Fetching build from " + servers_.primary->url("/v1/builds/3.7.0?project=kavro-agent"));
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[1].message, "Fetched build manifest from registry");
  EXPECT_EQ(events[1].field("build_id"), "b-1");
  EXPECT_EQ(events[1].field("file_count"), "2");
}

// Each of these fails in validation: the server records no request and no log line is written.
TEST_F(RegistryLookupTest, RefusesBadProjectsAndDotSegmentsWithoutSending) {
  auto bad_project = run(client_->get_build_by_version("Kavro_Agent", "3.7.0"));
  ASSERT_FALSE(bad_project);
  EXPECT_EQ(bad_project.error().to_string(),
            "HTTPS error: RegistryClient: project \"Kavro_Agent\" is not kebab-case ASCII (`[a-z0-9-]+`, no "
            "leading/trailing dash)");
  EXPECT_FALSE(run(client_->get_binary_manifest("", "3.7.0")));
  EXPECT_FALSE(run(client_->get_function_manifest("kavro-agent", "..", "x86_64")));
  EXPECT_FALSE(run(client_->verify_key_by_fingerprint(".")));
  EXPECT_TRUE(servers_.primary->requests().empty());
  EXPECT_TRUE(RegistryLog::events().empty());
}

TEST_F(RegistryLookupTest, EncodesTheFingerprintAndLogsTheKeyAnswer) {
  // The fingerprint "a/b?c" is encoded into a single segment, so the route is scripted under the
  // encoded path; the extra body field is ignored.
  script("/v1/verify/key/a%2Fb%3Fc",
         R"([{"status": 200, "body": "{\"found\": true, \"key_id\": \"k-1\", \"status\": \"active\", \"status_code\": 0, \"extra\": 1}"}])");
  auto r = run(client_->verify_key_by_fingerprint("a/b?c"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->key_id, "k-1");
  EXPECT_FALSE(r->org_id);
  ASSERT_EQ(servers_.primary->requests().size(), 1u);
  EXPECT_EQ(servers_.primary->requests()[0].path, "/v1/verify/key/a%2Fb%3Fc");
  const auto events = RegistryLog::events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Verifying key by fingerprint at " + servers_.primary->url("/v1/verify/key/a%2Fb%3Fc"));
  EXPECT_EQ(events[1].message, "Key verification complete");
  // Log fields keep their values' forms: found plain, status quoted, key_id wrapped as
  // Some("...").
  EXPECT_EQ(events[1].field("found"), "true");
  EXPECT_EQ(events[1].field("status"), "\"active\"");
  EXPECT_EQ(events[1].field("key_id"), "Some(\"k-1\")");
}

TEST_F(RegistryLookupTest, LinesAreWrittenInsideTheSpansOfTheirOperations) {
  // Two routes in one script: the key answer, and the build record that verify_tree fetches for
  // kavro-agent at 3.7.0.
  servers_.primary->script(std::string(R"({"routes": {"/v1/verify/key/fp": [{"status": 200, "body": "{\"found\": true, \"status\": \"active\", \"status_code\": 0}"}],)") +
                           "\"/v1/builds/3.7.0?project=kavro-agent\": [{\"status\": 200, \"body\": " + json_str(test::kBuildRecordJson) + "}]}}");
  test::TempDir dir;
  test::write_text(dir / "a.py", "A");
  TreeVerifyRequest tree;
  tree.root = dir.path().native();
  tree.project = "kavro-agent";
  tree.binary_version = "3.7.0";
  ASSERT_TRUE(run(client_->verify_key_by_fingerprint("fp")));
  ASSERT_TRUE(run(verify_tree(tree, servers_.primary->url("/"))));

  // verify_tree's span lists its request fields, here with an empty include_roots.
  const std::string tree_span = "verify_tree{project=\"kavro-agent\" binary_version=\"3.7.0\" root=\"" + tree.root +
                                "\" include_roots=[]}:";
  const struct {
    const char* message;
    std::string spans;
  } cases[] = {
      {"Key verification complete", "verify_key_by_fingerprint{fingerprint=fp}:"},
      {"verify_tree walk complete", tree_span},
      // Written after the registry answered, inside the lookup that the tree verification made.
      {"Fetched build manifest from registry", tree_span + "get_build_by_version{project=kavro-agent version=3.7.0}:"},
      {"verify_tree complete", tree_span},
  };
  const auto events = test::LogRecorder::events();
  for (const auto& c : cases) {
    // Each message is matched against its first occurrence among all recorded events.
    const auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.message == c.message; });
    ASSERT_NE(it, events.end()) << c.message;
    EXPECT_EQ(it->spans, c.spans) << c.message;
  }
}

TEST_F(RegistryLookupTest, MapsStatusesAndBodies) {
  // Each case rescripts the route with a single answer. A non-numeric Retry-After prints as None,
  // and a body lacking status_code, one overflowing it and a bodiless 204 all give the same parse
  // text without the reader's detail.
  const std::string key_url = servers_.primary->url("/v1/verify/key/fp");
  struct Case {
    std::string answer;
    std::string text;
  } cases[] = {
      {R"({"status": 404, "body": "nope"})", "Registry resource not found: " + key_url},
      {R"({"status": 429, "headers": [["Retry-After", "30"]]})", "Registry rate-limited at " + key_url + " (retry after Some(30)s)"},
      {R"({"status": 429, "headers": [["Retry-After", "soon"]]})", "Registry rate-limited at " + key_url + " (retry after Nones)"},
      {R"({"status": 500})", "HTTPS error: Registry HTTP error: 500 (" + key_url + ")"},
      {R"({"status": 200, "body": "{\"found\": true, \"status\": \"a\"}"})",
       "HTTPS error: Failed to parse key verification response: error decoding response body"},
      {R"({"status": 200, "body": "{\"found\": true, \"status\": \"a\", \"status_code\": 2147483648}"})",
       "HTTPS error: Failed to parse key verification response: error decoding response body"},
      {R"({"status": 204})", "HTTPS error: Failed to parse key verification response: error decoding response body"},
  };
  for (const auto& c : cases) {
    script("/v1/verify/key/fp", "[" + c.answer + "]");
    auto r = run(client_->verify_key_by_fingerprint("fp"));
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // The array form is accepted in a response just as in direct reading.
  script("/v1/verify/key/fp", R"([{"status": 200, "body": "[false, null, null, \"revoked\", 3]"}])");
  auto arr = run(client_->verify_key_by_fingerprint("fp"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->status, "revoked");
  EXPECT_EQ(arr->status_code, 3);
}

TEST_F(RegistryLookupTest, ManifestLookupsAndTheirTexts) {
  // A complete function manifest; the second scripted answer appends " {}" to it so the reader
  // meets trailing characters.
  const std::string fm =
      R"({"version":"v","target":"x86_64-unknown-linux-gnu","binary_hash":"h","binary_version":"3.7.0","generated_at":"g",)"
      R"("functions":{"f":{"name":"f","offset":1,"size":2,"hash":"fh"}},"manifest_hash":"m",)"
      R"("signature":{"classical":"c","classical_algorithm":"a","pqc":"p","pqc_algorithm":"pa","key_id":"k"}})";
  servers_.primary->script(std::string("{\"routes\": {") +
                           "\"/v1/verify/function-manifest/3.7.0/x86_64-unknown-linux-gnu?project=kavro-agent\": [{\"status\": 200, \"body\": " +
                           json_str(fm) + "}, {\"status\": 200, \"body\": " + json_str(fm + " {}") + "}]," +
                           "\"/v1/verify/binary-manifest/3.7.0?project=kavro-agent\": [{\"status\": 200, \"body\": \"[]\"}]}}");
  auto f = run(client_->get_function_manifest("kavro-agent", "3.7.0", "x86_64-unknown-linux-gnu"));
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->functions.size(), 1u);
  auto events = RegistryLog::events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "Fetched function manifest from registry");
  EXPECT_EQ(events[1].field("version"), "3.7.0");  // the binary's version, not the manifest's
  EXPECT_EQ(events[1].field("function_count"), "1");

  // This second call consumes the route's second answer.
  auto trailing = run(client_->get_function_manifest("kavro-agent", "3.7.0", "x86_64-unknown-linux-gnu"));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string(), "HTTPS error: Failed to parse function manifest: error decoding response body");
  // The binary manifest route answers an empty array, which fails to parse; its fetch URL has
  // already been logged at info level.
  auto b = run(client_->get_binary_manifest("kavro-agent", "3.7.0"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "HTTPS error: Failed to parse binary manifest: error decoding response body");
  EXPECT_EQ(RegistryLog::messages(log::Level::Info).back(),
            "Fetching binary manifest from URL: " + servers_.primary->url("/v1/verify/binary-manifest/3.7.0?project=kavro-agent"));
}

TEST_F(RegistryLookupTest, TransportFailuresOfTheManifestLookups) {
  // Points at a loopback port that refuses connections, so every request fails in transport.
  auto refused = new_registry_client("https://127.0.0.1:" + std::to_string(test::refused_port()), 2s);
  ASSERT_TRUE(refused);
  auto b = run(refused->get_binary_manifest("kavro-agent", "3.7.0"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, VerifyError::Kind::HttpsError);
  EXPECT_TRUE(b.error().message.starts_with("Binary manifest request failed (url=")) << b.error().message;
  EXPECT_EQ(RegistryLog::messages(log::Level::Warn).size(), 1u);
  EXPECT_TRUE(RegistryLog::messages(log::Level::Warn)[0].starts_with("Binary manifest request FAILED: url="));
  auto f = run(refused->get_function_manifest("kavro-agent", "3.7.0", "t"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message.starts_with("Function manifest request failed: ")) << f.error().message;
  // The function manifest failure adds no warning of its own, so the count stays at the one the
  // binary lookup wrote.
  EXPECT_EQ(RegistryLog::messages(log::Level::Warn).size(), 1u);
}

}  // namespace
}  // namespace kavro::core
