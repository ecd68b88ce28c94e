// Steward-key discovery against loopback servers: DNS over HTTPS in both TLS set-ups, the DNS
// JSON race, the HTTPS steward-key endpoint and the validator's run over all of them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doh_test_server.hpp"
#include "event_recorder.hpp"
#include "kavro/common/base64.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/dns/spawned_task.hpp"
#include "kavro/core/dns/steward_lookup.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/https/testing.hpp"
#include "kavro/core/validation/steward_key_source.hpp"
#include "kavro/core/validation/steward_key_validation.hpp"
#include "swtpm.hpp"
#include "test_servers.hpp"

namespace kavro::core {
namespace {

using namespace std::chrono_literals;
using test::DohTestServer;
using test::EventRecorder;
using test::HttpsTestServer;
using test::Leaf;
using test::TestPki;

const std::vector<std::uint8_t> kEdA(32, 0x11), kEdB(32, 0x33);
const std::vector<std::uint8_t> kPqcA(1952, 0x22), kPqcB(1952, 0x44);

std::string txt_for(const std::vector<std::uint8_t>& ed, const std::vector<std::uint8_t>& pqc, int rev, long ts) {
  return "v=kavro2 key=ed25519:" + base64_encode(ed) + " pqc_fp=sha256:" + sha256_hex(pqc) + " rev=" + std::to_string(rev) +
         " ts=" + std::to_string(ts);
}

std::string steward_body(const std::vector<std::uint8_t>& ed, const std::vector<std::uint8_t>& pqc, int rev,
                         std::string fingerprint = "") {
  if (fingerprint.empty()) fingerprint = "sha256:" + sha256_hex(pqc);
  nlohmann::json j = {{"classical", {{"algorithm", "Ed25519"}, {"key", base64_encode(ed)}, {"key_id", "c1"}}},
                      {"pqc", {{"algorithm", "ML-DSA-65"}, {"key", base64_encode(pqc)}, {"key_id", "p1"}, {"fingerprint", fingerprint}}},
                      {"signature_mode", "hybrid"},
                      {"revision", rev},
                      {"timestamp", 1700000000}};
  return j.dump();
}

// Runs `aw` on an io_context of its own and returns once everything it started has ended:
// lookup tasks left running after a deadline own their requests, and the context must outlive
// them (run() returns only when no work is left).
template <class T>
T run_drained(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& t : threads) t.join();
  return fut.get();
}

// Runs `aw` on a pool of four threads, where the completions of one race may be handled on
// different threads in any order, and returns once everything it started has ended.
template <class T>
T run_on_pool(asio::awaitable<T> aw) {
  asio::thread_pool pool(4);
  auto fut = asio::co_spawn(pool, std::move(aw), asio::use_future);
  pool.join();
  return fut.get();
}

constexpr std::size_t kSixteenMiB = 16u * 1024u * 1024u;

// A DNS JSON answer of `size` bytes made only of an array of zeros, sent with its length or in
// chunks (so the limit is met while the body streams in, not from an announced length).
nlohmann::json zeros_answer(std::size_t size, bool chunked) {
  using nlohmann::json;
  // Built as arrays explicitly: pairs of a text and a number would otherwise make an object.
  const json parts = json::array({json::array({"[", 1}), json::array({"0,", (size - 3) / 2}), json::array({"0]", 1})});
  return {{"status", 200}, {"chunked", chunked}, {"body_parts", parts}};
}

// Peak resident memory of this process so far, in bytes.
std::size_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024u;
}

std::string dns_json_body(const std::string& txt) {
  return nlohmann::json({{"Status", 0}, {"Answer", {{{"type", 16}, {"TTL", 60}, {"data", "\"" + txt + "\""}}}}}).dump();
}

nlohmann::json doh_txt(const std::string& txt) {
  // Split mid-record into two character-strings: the reader joins them without a separator.
  const std::size_t cut = txt.size() / 2;
  return {{"records", {{{"type", "TXT"}, {"strings", {txt.substr(0, cut), txt.substr(cut)}}}}}};
}

// The time-out of lookups whose time-out is not what a test is about: far beyond what they take
// on a loaded machine, where a DoH query to the loopback servers has taken four seconds. The
// library still caps each request at 8 s and the DNS lookup at 10 s.
constexpr std::chrono::milliseconds kUntimed = std::chrono::seconds(30);

class StewardNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    pki_ = TestPki::create(err);
    ASSERT_TRUE(pki_) << err;
    doh1_ = DohTestServer::start(*pki_, Leaf::Trusted, err, "127.0.0.1");
    ASSERT_TRUE(doh1_) << err;
    doh2_ = DohTestServer::start(*pki_, Leaf::Trusted, err, "127.0.0.2");
    ASSERT_TRUE(doh2_) << err;
    google_ = HttpsTestServer::start(*pki_, Leaf::Trusted, err, "127.0.0.1");
    ASSERT_TRUE(google_) << err;
    cloudflare_ = HttpsTestServer::start(*pki_, Leaf::Trusted, err, "127.0.0.2");
    ASSERT_TRUE(cloudflare_) << err;
    steward_ = HttpsTestServer::start(*pki_, Leaf::Trusted, err);
    ASSERT_TRUE(steward_) << err;
    use_settings();
  }

  void use_settings(const std::string& doh_host = "doh.test", std::optional<std::string> google_url = std::nullopt) {
    https::NetworkSettings s = https::built_in_network_settings();
    s.dns_us_host = "us.test";
    s.dns_eu_host = "eu.test";
    s.dns_json_google_url = google_url ? *google_url : google_->url("/resolve");
    s.dns_json_cloudflare_url = cloudflare_->url("/dns-query");
    s.doh_addresses = {{"127.0.0.1", static_cast<std::uint16_t>(doh1_->port())},
                       {"127.0.0.2", static_cast<std::uint16_t>(doh2_->port())}};
    s.doh_host = doh_host;
    net_.reset();
    net_ = std::make_unique<https::testing::ScopedNetworkSettings>(s, pki_->root_pem());
  }

  // Both zones: the DoH servers answer `doh`, the DNS JSON servers `json` (empty: not found).
  void serve_zones(const std::string& us_doh, const std::string& eu_doh, const std::string& us_json, const std::string& eu_json) {
    nlohmann::json names = nlohmann::json::object();
    if (!us_doh.empty()) names["_kavro-verify.us.test"] = doh_txt(us_doh);
    if (!eu_doh.empty()) names["_kavro-verify.eu.test"] = doh_txt(eu_doh);
    const std::string doh_script = nlohmann::json({{"names", names}, {"default", {{"rcode", 3}}}}).dump();
    doh1_->script(doh_script);
    doh2_->script(doh_script);
    auto routes = [&](const std::string& path) {
      nlohmann::json r = nlohmann::json::object();
      if (!us_json.empty()) r[path + "?name=_kavro-verify.us.test&type=TXT"] = {{{"status", 200}, {"body", dns_json_body(us_json)}}};
      if (!eu_json.empty()) r[path + "?name=_kavro-verify.eu.test&type=TXT"] = {{{"status", 200}, {"body", dns_json_body(eu_json)}}};
      return nlohmann::json({{"routes", r}, {"default", {{"status", 200}, {"body", R"({"Status":3})"}}}}).dump();
    };
    google_->script(routes("/resolve"));
    cloudflare_->script(routes("/dns-query"));
  }

  void hang_everything() {
    const std::string hang = R"({"hang": true, "hang_s": 20})";
    doh1_->script(R"({"names": {}, "default": )" + hang + "}");
    doh2_->script(R"({"names": {}, "default": )" + hang + "}");
    google_->script(R"({"routes": {}, "default": )" + hang + "}");
    cloudflare_->script(R"({"routes": {}, "default": )" + hang + "}");
    steward_->script(R"({"routes": {}, "default": )" + hang + "}");
  }

  void serve_steward_key(const std::string& body, int status = 200) {
    steward_->script(nlohmann::json({{"routes", {{"/v1/steward-key", {{{"status", status}, {"body", body}}}}}}}).dump());
  }

  ConsensusValidator validator(ConsensusMode mode, std::chrono::milliseconds timeout = kUntimed) const {
    ConsensusValidator v;
    v.dns_us_host = "us.test";
    v.dns_eu_host = "eu.test";
    v.https_endpoint = steward_->url("/");
    v.timeout = timeout;
    v.consensus_mode = mode;
    return v;
  }

  static bool logged(const std::string& message) {
    const auto all = EventRecorder::messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  EventRecorder events_;
  test::ScopedEnv no_https_proxy_{"HTTPS_PROXY", nullptr};
  test::ScopedEnv no_https_proxy_lc_{"https_proxy", nullptr};
  test::ScopedEnv no_all_proxy_{"ALL_PROXY", nullptr};
  test::ScopedEnv no_all_proxy_lc_{"all_proxy", nullptr};
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<DohTestServer> doh1_, doh2_;
  std::unique_ptr<HttpsTestServer> google_, cloudflare_, steward_;
  std::unique_ptr<https::testing::ScopedNetworkSettings> net_;
};

TEST_F(StewardNetwork, AllSixApproachesAgreeAndTheNativeRecordIsChosen) {
  serve_zones(txt_for(kEdA, kPqcA, 7, 1000), txt_for(kEdA, kPqcA, 7, 1000), txt_for(kEdA, kPqcA, 7, 2000),
              txt_for(kEdA, kPqcA, 7, 2000));
  auto [us, eu] = run_drained(dns::query_multiple_sources("us.test", "eu.test", kUntimed));
  ASSERT_TRUE(std::holds_alternative<StewardRecord>(us)) << std::get<std::string>(us);
  ASSERT_TRUE(std::holds_alternative<StewardRecord>(eu)) << std::get<std::string>(eu);
  EXPECT_EQ(std::get<StewardRecord>(us).timestamp, 1000);  // "doh-native" comes first
  EXPECT_EQ(std::get<StewardRecord>(us).ed25519_key, kEdA);
  EXPECT_TRUE(logged("DNS cross-check: 6 sources agree on rev=7"));
  EXPECT_TRUE(logged("DNS resolution complete: 3/3 US, 3/3 EU (6 total successes)"));
  EXPECT_TRUE(logged("Creating DNS-over-HTTPS resolver (Cloudflare 127.0.0.1)"));

  // Native queries arrive without SNI, bundled ones with the host name; nothing else.
  std::size_t without_sni = 0, with_host = 0;
  for (const auto* server : {doh1_.get(), doh2_.get()}) {
    for (const auto& q : server->queries()) {
      EXPECT_EQ(q.method, "POST");
      EXPECT_EQ(q.content_type, "application/dns-message");
      EXPECT_TRUE(q.qname == "_kavro-verify.us.test" || q.qname == "_kavro-verify.eu.test") << q.qname;
      if (!q.sni) ++without_sni;
      else if (*q.sni == "doh.test") ++with_host;
      else ADD_FAILURE() << "unexpected SNI " << *q.sni;
    }
  }
  EXPECT_GE(without_sni, 2u);
  EXPECT_GE(with_host, 2u);
  // The DNS JSON requests carry the Accept header and nothing of the registry's.
  for (const auto& r : google_->requests()) {
    ASSERT_NE(r.header("Accept"), nullptr);
    EXPECT_EQ(*r.header("Accept"), "application/dns-json");
    EXPECT_EQ(r.header("User-Agent"), nullptr);
  }
}

struct DohCase {
  const char* name;
  nlohmann::json first_server;   // the answer for "_kavro-verify.us.test" from 127.0.0.1
  nlohmann::json second_server;  // and from 127.0.0.2
  std::string error;             // empty: a record with `revision`
  std::uint64_t revision = 0;
  std::vector<std::string> warns;
};

TEST_F(StewardNetwork, DohAnswersAreJoinedAndReadAsTheirTableSays) {
  const std::string a = txt_for(kEdA, kPqcA, 5, 1), b = txt_for(kEdB, kPqcB, 6, 2);
  const std::string invalid_utf8 = "/w==";  // the single byte 0xff
  const std::string q = "_kavro-verify.us.test";
  const nlohmann::json two_records = {{"records", {{{"type", "TXT"}, {"strings", {a}}}, {{"type", "TXT"}, {"strings", {b}}}}}};
  const nlohmann::json cname_then_txt = {
      {"records", {{{"type", "CNAME"}, {"target", "elsewhere.us.test"}}, {{"type", "TXT"}, {"strings", {a}}}}}};
  const nlohmann::json only_bad = {{"records", {{{"type", "TXT"}, {"strings_b64", {invalid_utf8}}}}}};
  const nlohmann::json good_and_bad = {
      {"records", {{{"type", "TXT"}, {"strings", {a}}, {"strings_b64", {invalid_utf8}}}}}};
  const nlohmann::json only_cname = {{"records", {{{"type", "CNAME"}, {"target", "x.us.test"}}}}};
  const nlohmann::json v2 = {{"records", {{{"type", "TXT"}, {"strings", {"v=2"}}}}}};
  const nlohmann::json servfail = {{"rcode", 2}};
  const nlohmann::json nxdomain = {{"rcode", 3}};
  nlohmann::json oversized = doh_txt(a);
  oversized["pad_bytes"] = kSixteenMiB;
  const std::vector<DohCase> cases = {
      {"two_records_merge", two_records, two_records, "", 6, {}},
      {"cname_then_txt", cname_then_txt, cname_then_txt, "", 5, {}},
      {"good_and_bad_strings", good_and_bad, good_and_bad, "", 5, {}},
      {"servfail_then_other_server", servfail, doh_txt(a), "", 5, {}},
      {"only_bad_string", only_bad, only_bad, "DNS error: Empty TXT record at " + q, 0, {"DNS: Empty TXT record"}},
      {"only_cname", only_cname, only_cname, "DNS error: Empty TXT record at " + q, 0, {"DNS: Empty TXT record"}},
      {"parser_refusal", v2, v2, "DNS error: Unsupported protocol version: 2 (expected kavro2)", 0, {}},
      {"nxdomain", nxdomain, nxdomain, "DNS error: DNS lookup failed for " + q + ": no record found for " + q + " TXT", 0,
       {"DNS: Lookup failed"}},
      // An answer of 16 MiB fails both servers as it arrives, like any body that cannot be read.
      {"oversized_body", oversized, oversized,
       "DNS error: DNS lookup failed for " + q + ": error reading response body: larger than 65536 bytes", 0,
       {"DNS: Lookup failed"}},
      {"oversized_then_other_server", oversized, doh_txt(a), "", 5, {}},
  };
  for (const DohCase& c : cases) {
    SCOPED_TRACE(c.name);
    doh1_->script(nlohmann::json({{"names", {{q, c.first_server}}}}).dump());
    doh2_->script(nlohmann::json({{"names", {{q, c.second_server}}}}).dump());
    EventRecorder::clear();
    auto r = run_drained([]() -> asio::awaitable<Result<StewardRecord, VerifyError>> {
      const dns::DohResolver resolver = co_await dns::create_doh_resolver_native(kUntimed);
      co_return co_await dns::query_steward_record(resolver.resolver, "us.test");
    }());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->revision, c.revision);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(EventRecorder::messages(test::kWarn), c.warns);
  }
}

// The written lines of one lookup, time stamps cut off: the span's `host` and every text field
// appear as plain text, without quotes.
TEST_F(StewardNetwork, StewardRecordLinesWriteTextFieldsPlain) {
  const std::string txt = txt_for(kEdA, kPqcA, 7, 1);
  const std::string q = "_kavro-verify.us.test";
  const std::string in_span = "query_steward_record{host=us.test}: kavro_verify_core::dns: ";
  const std::string querying = "DEBUG " + in_span + "DNS: Querying TXT record... query_name=" + q + " host=us.test";
  struct LineCase {
    const char* name;
    nlohmann::json answer;
    std::vector<std::string> lines;
  };
  const std::vector<LineCase> cases = {
      {"record",
       doh_txt(txt),
       {querying, "DEBUG " + in_span + "DNS: Lookup succeeded query_name=" + q + " record_count=1",
        "DEBUG " + in_span + "DNS: Parsing TXT record... query_name=" + q + " txt_length=" + std::to_string(txt.size()),
        "DEBUG " + in_span + "DNS TXT data: " + txt,
        "DEBUG " + in_span + "DNS: TXT record parsed successfully query_name=" + q + " version=kavro2 revision=7"}},
      {"no such name",
       {{"rcode", 3}},
       {querying, "WARN " + in_span + "DNS: Lookup failed query_name=" + q + " error=no record found for " + q + " TXT"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    doh1_->script(nlohmann::json({{"names", {{q, c.answer}}}}).dump());
    doh2_->script(nlohmann::json({{"names", {{q, c.answer}}}}).dump());
    ::testing::internal::CaptureStderr();
    (void)run_drained([]() -> asio::awaitable<Result<StewardRecord, VerifyError>> {
      const dns::DohResolver resolver = co_await dns::create_doh_resolver_native(kUntimed);
      co_return co_await dns::query_steward_record(resolver.resolver, "us.test");
    }());
    std::istringstream written(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(written, line);) {
      if (line.find("kavro_verify_core::dns: DNS") == std::string::npos) continue;
      line.erase(0, line.find(' '));
      line.erase(0, line.find_first_not_of(' '));
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(StewardNetwork, GoogleRefusingFallsBackToCloudflareOnce) {
  use_settings("doh.test", "https://127.0.0.1:" + std::to_string(test::refused_port()) + "/resolve");
  const std::string txt = txt_for(kEdA, kPqcA, 7, 1);
  // Cloudflare answers two seconds late, so the refusal (at once, on loopback) decides the race
  // however loaded the machine; the fallback request gets its answer as late.
  cloudflare_->script(nlohmann::json({{"routes", {{"/dns-query?name=_kavro-verify.us.test&type=TXT",
                                                   {{{"status", 200}, {"delay_ms", 2000}, {"body", dns_json_body(txt)}}}}}}})
                          .dump());
  auto end = run_drained(dns::json_api_source_task("_kavro-verify.us.test", "us.test", kUntimed));
  EXPECT_EQ(end.host, "us.test");
  EXPECT_EQ(end.approach, "json-api");
  ASSERT_TRUE(end.outcome.ok()) << end.outcome.error().to_string();
  EXPECT_EQ(end.outcome->revision, 7u);
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "DNS JSON API: Google failed: ").size(), 1u);
  EXPECT_TRUE(EventRecorder::messages(0, "DNS JSON API: Cloudflare responded first").empty());
  // The raced request may or may not have reached the server before it was cancelled; then
  // exactly one fallback request followed.
  const auto seen = cloudflare_->requests().size();
  EXPECT_GE(seen, 1u);
  EXPECT_LE(seen, 2u);
}

TEST_F(StewardNetwork, FallbackAnswering503GivesItsError) {
  use_settings("doh.test", "https://127.0.0.1:" + std::to_string(test::refused_port()) + "/resolve");
  cloudflare_->script(R"({"routes": {}, "default": {"status": 503, "body": "busy"}})");
  auto r = run_drained(dns::query_dns_json_api("_kavro-verify.us.test", kUntimed));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "DNS error: DNS JSON API fallback returned status 503 Service Unavailable");
}

TEST_F(StewardNetwork, DnsJsonAnswersAboveSixtyFourKibFailTheirSource) {
  const std::string txt = txt_for(kEdA, kPqcA, 7, 1);
  const std::string body = dns_json_body(txt);
  auto padded_to = [&](std::size_t size) {  // trailing white space is allowed after the answer
    return nlohmann::json{{"status", 200}, {"body", body + std::string(size - body.size(), ' ')}};
  };
  const std::string too_large = "DNS error: Failed to parse DNS JSON response: error reading response body: larger than 65536 bytes";
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string error;  // empty: the record is read
  };
  const std::vector<Case> cases = {
      {"exactly_64_KiB", padded_to(65536), ""},
      {"one_byte_more", padded_to(65537), too_large},
      {"zeros_16_MiB_with_length", zeros_answer(kSixteenMiB - 1, false), too_large},
      {"zeros_16_MiB_chunked", zeros_answer(kSixteenMiB - 1, true), too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both services answer alike, so whichever is first decides; a 2xx answer is final.
    const std::string script = nlohmann::json({{"routes", nlohmann::json::object()}, {"default", c.answer}}).dump();
    google_->script(script);
    cloudflare_->script(script);
    auto end = run_drained(dns::json_api_source_task("_kavro-verify.us.test", "us.test", kUntimed));
    if (c.error.empty()) {
      ASSERT_TRUE(end.outcome.ok()) << end.outcome.error().to_string();
      EXPECT_EQ(end.outcome->revision, 7u);
    } else {
      ASSERT_FALSE(end.outcome.ok());
      EXPECT_EQ(end.outcome.error().to_string(), c.error);
    }
  }
}

TEST_F(StewardNetwork, OversizedDnsAnswersFailOnlyTheirSource) {
  const std::string txt = txt_for(kEdA, kPqcA, 7, 1);
  serve_steward_key(steward_body(kEdA, kPqcA, 7));
  const ConsensusValidator v = validator(ConsensusMode::HttpsAuthoritative);

  // A first full run warms up what every run builds (TLS contexts, root stores, threads).
  serve_zones(txt, txt, txt, txt);
  ASSERT_EQ(run_drained(validate_steward_key(v)).status, ValidationStatus::AllSourcesAgree);

  // Both DNS JSON services answer every name with a 16 MiB array of zeros.
  const std::string zeros = nlohmann::json({{"routes", nlohmann::json::object()}, {"default", zeros_answer(kSixteenMiB - 1, true)}}).dump();
  google_->script(zeros);
  cloudflare_->script(zeros);
  EventRecorder::clear();
  const std::size_t before = peak_rss_bytes();
  const ValidationResult r = run_drained(validate_steward_key(v));
  const std::size_t grown = peak_rss_bytes() - before;
  EXPECT_EQ(r.status, ValidationStatus::AllSourcesAgree);
  EXPECT_TRUE(r.dns_us_reachable && r.dns_eu_reachable && r.https_reachable);
  EXPECT_TRUE(logged("DNS resolution complete: 2/3 US, 2/3 EU (4 total successes)"));
  // A whole run costs about 12 MiB here (the sanitizers keep freed memory for a while); reading
  // even one 16 MiB answer whole, let alone building its JSON tree, goes past the bound.
  EXPECT_LT(grown, 24u * 1024u * 1024u) << "peak resident memory grew by " << grown << " bytes";

  // The DoH servers oversized instead: the DNS JSON services carry both zones.
  serve_zones(txt, txt, txt, txt);
  nlohmann::json oversized = doh_txt(txt);
  oversized["pad_bytes"] = kSixteenMiB;
  const std::string doh_script = nlohmann::json({{"names", nlohmann::json::object()}, {"default", oversized}}).dump();
  doh1_->script(doh_script);
  doh2_->script(doh_script);
  EventRecorder::clear();
  const ValidationResult d = run_drained(validate_steward_key(v));
  EXPECT_EQ(d.status, ValidationStatus::AllSourcesAgree);
  EXPECT_TRUE(d.dns_us_reachable && d.dns_eu_reachable);
  EXPECT_TRUE(logged("DNS resolution complete: 1/3 US, 1/3 EU (2 total successes)"));
}

TEST_F(StewardNetwork, CertificateForAnotherHostFailsBothDohApproachesOnly) {
  use_settings("elsewhere.test");
  serve_zones(txt_for(kEdA, kPqcA, 7, 1000), txt_for(kEdA, kPqcA, 7, 1000), txt_for(kEdA, kPqcA, 7, 2000),
              txt_for(kEdA, kPqcA, 7, 2000));
  auto [us, eu] = run_drained(dns::query_multiple_sources("us.test", "eu.test", kUntimed));
  ASSERT_TRUE(std::holds_alternative<StewardRecord>(us)) << std::get<std::string>(us);
  EXPECT_EQ(std::get<StewardRecord>(us).timestamp, 2000);  // the DNS JSON record
  EXPECT_TRUE(logged("DNS resolution complete: 1/3 US, 1/3 EU (2 total successes)"));
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "DNS: Lookup failed").size(), 4u);
  // No query got through a handshake with the wrong name.
  EXPECT_TRUE(doh1_->queries().empty());
  EXPECT_TRUE(doh2_->queries().empty());
}

TEST_F(StewardNetwork, AllSourcesAgreeGiveTheHttpsKey) {
  serve_zones(txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1));
  serve_steward_key(steward_body(kEdA, kPqcA, 8));
  const ConsensusValidator v = validator(ConsensusMode::HttpsAuthoritative);
  const ValidationResult r = run_drained(validate_steward_key(v));
  EXPECT_EQ(r.status, ValidationStatus::AllSourcesAgree);
  ASSERT_TRUE(r.consensus_key);
  EXPECT_EQ(r.consensus_key->revision, 8u);  // the HTTPS key
  EXPECT_EQ(r.consensus_key->ed25519_key, kEdA);
  EXPECT_EQ(r.authoritative_source, "HTTPS");
  EXPECT_TRUE(r.dns_us_reachable && r.dns_eu_reachable && r.https_reachable);
  EXPECT_TRUE(logged("HTTPS query complete (success)"));
  EXPECT_TRUE(logged("PQC key fingerprint verified"));
  ASSERT_EQ(steward_->requests().size(), 1u);
  EXPECT_EQ(steward_->requests()[0].path, "/v1/steward-key");
  const auto all = EventRecorder::events();
  const auto* availability = EventRecorder::find("Source availability", all);
  ASSERT_NE(availability, nullptr);
  EXPECT_EQ(availability->fields.at("additional_https_ok"), "0");
  EXPECT_EQ(availability->fields.at("https_error"), "None");
  EXPECT_EQ(availability->fields.at("trust_model"), "HttpsAuthoritative");
}

TEST_F(StewardNetwork, EveryLineIsWrittenInsideTheSpansOfItsOperations) {
  serve_zones(txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1));
  serve_steward_key(steward_body(kEdA, kPqcA, 8));
  const ConsensusValidator v = validator(ConsensusMode::HttpsAuthoritative);
  ASSERT_EQ(run_drained(validate_steward_key(v)).status, ValidationStatus::AllSourcesAgree);

  const std::string run = "validate_steward_key:";
  const std::string https = run + "query_https_source{endpoint=\"" + v.https_endpoint + "\"}:get_steward_key:";
  const std::string dns = run + "query_multiple_sources{us_host=\"us.test\" eu_host=\"eu.test\"}:";
  const struct {
    std::string message;
    std::string host;  // the line's `host` field, when the message alone is not unique
    std::string spans;
  } cases[] = {
      {"Starting parallel DNS + HTTPS queries...", "", run},
      {"HTTPS: Fetching steward key...", "", https},
      {"HTTPS: Steward key received successfully", "", https},  // after the wait for the response
      {"HTTPS query complete (success)", "", run},
      {"DNS resolution complete: 3/3 US, 3/3 EU (6 total successes)", "", dns},
      {"\u2502 DNS Resolution Matrix (3 approaches \u00d7 2 sources = 6 queries)   \u2502", "", dns},
      {"DNS: Querying TXT record...", "us.test", dns + "query_steward_record{host=us.test}:"},
      {"DNS: Querying TXT record...", "eu.test", dns + "query_steward_record{host=eu.test}:"},
      {"Source availability", "", run},
      {"All sources agree (HTTPS authoritative)", "", run + "compute_https_authoritative_consensus:"},
  };
  const auto all = EventRecorder::events();
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    for (const auto& e : all)
      if (e.message == c.message && (c.host.empty() || (e.fields.count("host") && e.fields.at("host") == c.host)))
        seen.push_back(e.spans);
    ASSERT_FALSE(seen.empty()) << c.message;
    for (const auto& spans : seen) EXPECT_EQ(spans, c.spans) << c.message;
  }
  // Lines after the DNS answers arrived (resolvers' own waits) keep their query's span as well.
  for (const auto& e : all) {
    if (e.message == "DNS: TXT record parsed successfully") {
      EXPECT_TRUE(e.spans.starts_with(dns + "query_steward_record{host=")) << e.spans;
    }
  }
}

TEST_F(StewardNetwork, DnsAndHttpsDisagreeingDependsOnTheMode) {
  // The EU zone does not exist, so only the US zone and HTTPS speak.
  serve_zones(txt_for(kEdA, kPqcA, 7, 1), "", txt_for(kEdA, kPqcA, 7, 1), "");
  serve_steward_key(steward_body(kEdB, kPqcB, 7));

  const ValidationResult equal = run_drained(validate_steward_key(validator(ConsensusMode::EqualWeight)));
  EXPECT_EQ(equal.status, ValidationStatus::SourcesDisagree);
  EXPECT_FALSE(equal.consensus_key);
  EXPECT_EQ(equal.dns_eu_error, "No DNS approaches succeeded for EU");
  EXPECT_TRUE(logged("SECURITY ALERT: Sources actively disagree! Possible attack detected."));

  EventRecorder::clear();
  const ValidationResult authoritative = run_drained(validate_steward_key(validator(ConsensusMode::HttpsAuthoritative)));
  EXPECT_EQ(authoritative.status, ValidationStatus::PartialAgreement);
  ASSERT_TRUE(authoritative.consensus_key);
  EXPECT_EQ(authoritative.consensus_key->ed25519_key, kEdB);
  EXPECT_TRUE(logged("DNS advisory cross-check failed: DNS disagrees with HTTPS. Trusting HTTPS as authoritative source."));
}

TEST_F(StewardNetwork, FingerprintMismatchFailsThePrimarySource) {
  serve_zones(txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1));
  std::string fp = sha256_hex(kPqcA);
  fp.back() = fp.back() == '0' ? '1' : '0';
  serve_steward_key(steward_body(kEdA, kPqcA, 7, fp));
  const ValidationResult r = run_drained(validate_steward_key(validator(ConsensusMode::HttpsAuthoritative)));
  EXPECT_EQ(r.https_error, "HTTPS error: PQC key fingerprint mismatch - possible tampering");
  EXPECT_FALSE(r.https_reachable);
  EXPECT_EQ(r.status, ValidationStatus::PartialAgreement);  // DNS-only fallback
  EXPECT_EQ(r.authoritative_source, "DNS-fallback");
  EXPECT_TRUE(logged("HTTPS: Steward key received successfully"));
  EXPECT_FALSE(logged("PQC key fingerprint verified"));
  EXPECT_TRUE(logged("HTTPS query failed: HTTPS error: PQC key fingerprint mismatch - possible tampering"));
}

TEST_F(StewardNetwork, HttpsSourceTextsForStatusBodyAndTrailingSlashes) {
  serve_steward_key("{}", 200);
  auto r = run_drained(query_https_source(steward_->url("///"), kUntimed, std::nullopt));
  ASSERT_FALSE(r.ok());
  const std::string url = steward_->url("/v1/steward-key");
  EXPECT_EQ(r.error().to_string(), "HTTPS error: Failed to parse response from " + url + ": error decoding response body");
  serve_steward_key("nope", 300);
  r = run_drained(query_https_source(steward_->url(), kUntimed, std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "HTTPS error: HTTP 300 Multiple Choices from " + url);
}

TEST_F(StewardNetwork, CertificatePinIsEnforcedAndCheckedBeforeAnyRequest) {
  serve_steward_key(steward_body(kEdA, kPqcA, 7));
  auto ok = run_drained(query_https_source(steward_->url(), kUntimed, "sha256:" + pki_->pin_hex(Leaf::Trusted)));
  EXPECT_TRUE(ok.ok()) << ok.error().to_string();

  auto other = run_drained(query_https_source(steward_->url(), kUntimed, pki_->pin_hex(Leaf::Second)));
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().to_string().starts_with("HTTPS error: Request to " + steward_->url("/v1/steward-key") + " failed: "))
      << other.error().to_string();
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "HTTPS request failed").size(), 1u);

  const auto requests = steward_->requests().size();
  auto bad = run_drained(query_additional_https(steward_->url(), std::string("abc"), kUntimed));
  ASSERT_TRUE(std::holds_alternative<VerifyError>(bad));
  EXPECT_EQ(std::get<VerifyError>(bad).to_string(), "HTTPS error: Invalid certificate fingerprint: Odd number of digits");
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "Additional HTTPS failed: "),
            std::vector<std::string>{"Additional HTTPS failed: HTTPS error: Invalid certificate fingerprint: Odd number of digits"});
  EXPECT_EQ(steward_->requests().size(), requests);
}

TEST_F(StewardNetwork, AdditionalEndpointsKeepTheirOrderAndTheirOwnLines) {
  serve_zones(txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1), txt_for(kEdA, kPqcA, 7, 1));
  serve_steward_key(steward_body(kEdA, kPqcA, 7));
  std::string err;
  auto mirror = HttpsTestServer::start(*pki_, Leaf::Trusted, err, "127.0.0.2");
  ASSERT_TRUE(mirror) << err;
  mirror->script(R"({"routes": {}, "default": {"hang": true, "hang_s": 10}})");
  ConsensusValidator v = validator(ConsensusMode::HttpsAuthoritative, 2000ms);
  v.additional_https_endpoints = {mirror->url(), steward_->url()};
  const ValidationResult r = run_drained(validate_steward_key(v));
  EXPECT_EQ(r.status, ValidationStatus::AllSourcesAgree);
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "Additional HTTPS timed out").size(), 1u);
  EXPECT_EQ(EventRecorder::messages(test::kInfo, "Additional HTTPS complete").size(), 1u);
  const auto all = EventRecorder::events();
  const auto* availability = EventRecorder::find("Source availability", all);
  ASSERT_NE(availability, nullptr);
  EXPECT_EQ(availability->fields.at("additional_https_ok"), "1");
}

// An endpoint that accepts and never answers, queried with a time-out equal to the client's
// request time-out: the client's own time-out starts after the deadline and ends at or after
// it, so every query is reported as timed out, never as failed, whichever completion a thread
// of the pool handles first.
TEST_F(StewardNetwork, HangingAdditionalEndpointIsATimeoutOnAPool) {
  steward_->script(R"({"routes": {}, "default": {"hang": true, "hang_s": 10}})");
  constexpr int kQueries = 8;
  auto all = [](std::string endpoint) -> asio::awaitable<std::vector<HttpsSourceOutcome>> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<HttpsSourceOutcome>> handles;
    for (int i = 0; i < kQueries; ++i)
      handles.push_back(spawn_task<HttpsSourceOutcome>(ex, [endpoint] { return query_additional_https(endpoint, std::nullopt, 1500ms); }));
    std::vector<HttpsSourceOutcome> outcomes;
    for (auto& h : handles) {
      auto end = co_await h.join();
      if (end) outcomes.push_back(std::move(end).value());
    }
    co_return outcomes;
  };
  const std::vector<HttpsSourceOutcome> outcomes = run_on_pool(all(steward_->url()));
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kQueries));
  for (const auto& o : outcomes) {
    EXPECT_TRUE(std::holds_alternative<QueryTimedOut>(o))
        << (std::holds_alternative<VerifyError>(o) ? std::get<VerifyError>(o).to_string() : "a key");
  }
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "Additional HTTPS timed out").size(), static_cast<std::size_t>(kQueries));
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "Additional HTTPS failed"), std::vector<std::string>{});
}

// Every source hangs and the validator's time-out equals the clients' request time-outs and the
// DNS queries' own: each branch reports its time-out text, none a failure.
TEST_F(StewardNetwork, HangingSourcesGiveTheTimeoutTextsOnAPool) {
  hang_everything();
  ConsensusValidator v = validator(ConsensusMode::HttpsAuthoritative, 1000ms);
  v.additional_https_endpoints = {steward_->url(), steward_->url("/mirror")};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EventRecorder::clear();
    const ValidationResult r = run_on_pool(validate_steward_key(v));
    EXPECT_EQ(r.status, ValidationStatus::NoSourcesReachable);
    EXPECT_EQ(r.dns_us_error, "DNS query timeout");
    EXPECT_EQ(r.dns_eu_error, "DNS query timeout");
    EXPECT_EQ(r.https_error, "HTTPS query timeout");
    EXPECT_EQ(EventRecorder::messages(test::kWarn, "DNS query timed out after "),
              std::vector<std::string>{"DNS query timed out after 1s"});
    EXPECT_EQ(EventRecorder::messages(test::kWarn, "HTTPS query timed out after "),
              std::vector<std::string>{"HTTPS query timed out after 1s"});
    EXPECT_EQ(EventRecorder::messages(test::kWarn, "Additional HTTPS timed out").size(), 2u);
    EXPECT_EQ(EventRecorder::messages(test::kWarn, "HTTPS query failed"), std::vector<std::string>{});
    EXPECT_EQ(EventRecorder::messages(test::kWarn, "Additional HTTPS failed"), std::vector<std::string>{});
  }
}

// Above 8 s the client's capped request time-out ends a stalled request well before the
// deadline: that is the request's failure, not a time-out.
TEST_F(StewardNetwork, TimeoutAboveTheClientCapEndsAsTheRequestFailure) {
  steward_->script(R"({"routes": {}, "default": {"hang": true, "hang_s": 20}})");
  const HttpsSourceOutcome o = run_on_pool(query_additional_https(steward_->url(), std::nullopt, 10s));
  ASSERT_TRUE(std::holds_alternative<VerifyError>(o)) << (std::holds_alternative<QueryTimedOut>(o) ? "timed out" : "a key");
  const std::string failed = "HTTPS error: Request to " + steward_->url("/v1/steward-key") + " failed: ";
  EXPECT_TRUE(std::get<VerifyError>(o).to_string().starts_with(failed)) << std::get<VerifyError>(o).to_string();
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "HTTPS request failed").size(), 1u);
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "Additional HTTPS failed: " + failed).size(), 1u);
  EXPECT_EQ(EventRecorder::messages(test::kWarn, "Additional HTTPS timed out"), std::vector<std::string>{});
}

TEST_F(StewardNetwork, WholeLookupStopsAfterTenSecondsWhileItsTasksRunOn) {
  hang_everything();
  auto timed = []() -> asio::awaitable<std::pair<std::pair<dns::ZoneOutcome, dns::ZoneOutcome>, std::chrono::nanoseconds>> {
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await dns::query_multiple_sources("us.test", "eu.test", 30s);
    co_return std::pair{std::move(r), std::chrono::nanoseconds(std::chrono::steady_clock::now() - start)};
  };
  // run_drained returns only after the abandoned tasks (8 s per request, two attempts) ended.
  const auto [outcomes, elapsed] = run_drained(timed());
  EXPECT_GE(elapsed, 9900ms);
  EXPECT_LT(elapsed, 14s);
  EXPECT_EQ(std::get<std::string>(outcomes.first), "Total timeout (10s) exceeded");
  EXPECT_EQ(std::get<std::string>(outcomes.second), "Total timeout (10s) exceeded");
  EXPECT_EQ(EventRecorder::messages(test::kError), std::vector<std::string>{"DNS resolution timed out after 10 seconds"});
  EXPECT_TRUE(EventRecorder::messages(0, "DNS resolution complete").empty());
  const auto all = EventRecorder::events();
  const auto* start_line = EventRecorder::find("Starting parallel DNS resolution (3 approaches \u00d7 2 sources)", all);
  ASSERT_NE(start_line, nullptr);
  EXPECT_EQ(start_line->fields.at("per_query_timeout_ms"), "8000");
  EXPECT_EQ(start_line->fields.at("total_timeout_ms"), "10000");
}

TEST_F(StewardNetwork, EverySourceHangingEndsAtTheTimeout) {
  hang_everything();
  auto timed = [](ConsensusValidator v) -> asio::awaitable<std::pair<ValidationResult, std::chrono::nanoseconds>> {
    const auto start = std::chrono::steady_clock::now();
    ValidationResult r = co_await validate_steward_key(v);
    co_return std::pair<ValidationResult, std::chrono::nanoseconds>{std::move(r), std::chrono::steady_clock::now() - start};
  };
  const auto [r, elapsed] = run_drained(timed(validator(ConsensusMode::HttpsAuthoritative, 2500ms)));
  EXPECT_GE(elapsed, 2400ms);
  // A validation that waited for its abandoned lookups would end with the lookup's own 10 s
  // bound; the margin above 2.5 s is for a machine loaded well beyond its processors.
  EXPECT_LT(elapsed, 9s);
  EXPECT_EQ(r.status, ValidationStatus::NoSourcesReachable);
  EXPECT_EQ(r.dns_us_error, "DNS query timeout");
  EXPECT_EQ(r.dns_eu_error, "DNS query timeout");
  EXPECT_EQ(r.https_error, "HTTPS query timeout");
  EXPECT_TRUE(logged("DNS query timed out after 2.5s"));
  EXPECT_TRUE(logged("HTTPS query timed out after 2.5s"));
  const auto all = EventRecorder::events();
  const auto* start_line = EventRecorder::find("Starting parallel DNS + HTTPS queries...", all);
  ASSERT_NE(start_line, nullptr);
  EXPECT_EQ(start_line->fields.at("timeout_secs"), "2");
}

}  // namespace
}  // namespace kavro::core
