// kavro_verify_run_attestation end to end over loopback registries, and
// kavro_verify_export_attestation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "audit_fixtures.hpp"
#include "doh_test_server.hpp"
#include "kavro/common/base64.hpp"
#include "ffi_test_support.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/https/testing.hpp"
#include "kavro/core/unified/attestation_records.hpp"
#include "kavro/core/unified/attestation_run.hpp"
#include "test_servers.hpp"
#include "wait_until.hpp"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A request whose challenge is the bytes 0 to `bytes` - 1.
std::string request_with(const std::string& members = "", int bytes = 32) {
  std::string request = "{\"challenge\":[";
  // Appended piece by piece: GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside
  // std::string's insert for "," + std::to_string(i), which cannot happen.
  for (int i = 0; i < bytes; ++i) {
    if (i) request += ',';
    request += std::to_string(i);
  }
  request += ']';
  if (!members.empty()) {
    request += ',';
    request += members;
  }
  request += '}';
  return request;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

asio::awaitable<core::ValidationResult> validation_of(core::ValidationResult v) { co_return v; }

core::ValidationResult sources_with(core::ValidationStatus status) {
  core::ValidationResult v;
  v.status = status;
  v.dns_us_reachable = v.dns_eu_reachable = v.https_reachable = true;
  return v;
}

// Registries on loopback (primary, US, EU), trusted through the test seam; the steward-key
// validation answers what a test sets.
class AttestationExport : public HandleTest {
 protected:
  void SetUp() override {
    core::testing::reset_prefetch_cache();
    std::string err;
    pki_ = TestPki::create(err);
    ASSERT_TRUE(pki_) << err;
    for (auto* s : {&primary_, &us_, &eu_}) {
      *s = HttpsTestServer::start(*pki_, Leaf::Trusted, err);
      ASSERT_TRUE(*s) << err;
    }
    auto net = core::https::built_in_network_settings();
    net.registry_url = primary_->url();
    net.registry_us_url = us_->url();
    net.registry_eu_url = eu_->url();
    // The steward-key sources stay on loopback too, although most tests set the validation.
    const int refused = refused_port();
    net.dns_us_host = "us.test";
    net.dns_eu_host = "eu.test";
    net.dns_json_google_url = "https://127.0.0.1:" + std::to_string(refused) + "/resolve";
    net.dns_json_cloudflare_url = "https://127.0.0.2:" + std::to_string(refused) + "/dns-query";
    net.doh_addresses = {{"127.0.0.1", static_cast<std::uint16_t>(refused)}};
    net.doh_host = "doh.test";
    seam_.emplace(net, pki_->root_pem());
    core::ValidationResult none;
    none.dns_us_error = none.dns_eu_error = none.https_error = "unreachable";
    set_sources(none);
    HandleTest::SetUp();
  }
  void TearDown() override {
    HandleTest::TearDown();
    core::testing::set_steward_key_validation({});
    core::testing::reset_prefetch_cache();
  }
  static void set_sources(core::ValidationResult v) {
    core::testing::set_steward_key_validation(
        [v](const core::ConsensusValidator&) { return validation_of(v); });
  }
  void script_all(const std::string& script) {
    for (auto* s : {&primary_, &us_, &eu_}) (*s)->script(script);
  }

  // The library's own steward-key sources on loopback (DNS over HTTPS and both DNS JSON
  // services), asked by the run instead of the validation a test sets.
  struct StewardServices {
    std::unique_ptr<DohTestServer> doh;
    std::unique_ptr<HttpsTestServer> google, cloudflare;
  };
  StewardServices start_steward_services() {
    std::string err;
    StewardServices s;
    s.doh = DohTestServer::start(*pki_, Leaf::Trusted, err, "127.0.0.1");
    if (s.doh) s.google = HttpsTestServer::start(*pki_, Leaf::Trusted, err, "127.0.0.1");
    if (s.google) s.cloudflare = HttpsTestServer::start(*pki_, Leaf::Trusted, err, "127.0.0.2");
    EXPECT_TRUE(s.cloudflare) << err;
    if (!s.cloudflare) return {};
    auto net = core::https::network_settings();
    net.dns_json_google_url = s.google->url("/resolve");
    net.dns_json_cloudflare_url = s.cloudflare->url("/dns-query");
    net.doh_addresses = {{"127.0.0.1", static_cast<std::uint16_t>(s.doh->port())}};
    seam_.reset();
    seam_.emplace(net, pki_->root_pem());
    core::testing::set_steward_key_validation({});
    return s;
  }

  int32_t run(const std::string& request, core::FullAttestationResult& out) {
    OutBuffer buf;
    const int32_t rc = kavro_verify_run_attestation(handle(), reinterpret_cast<const uint8_t*>(request.data()),
                                                    request.size(), &buf.data, &buf.len);
    if (rc == 0) {
      auto parsed = core::deserialize_full_attestation_result(
          std::string_view(reinterpret_cast<const char*>(buf.data), buf.len));
      EXPECT_TRUE(parsed) << parsed.error().to_string();
      if (parsed) out = std::move(parsed).value();
      last_json_.assign(reinterpret_cast<const char*>(buf.data), buf.len);
    }
    return rc;
  }

  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<HttpsTestServer> primary_, us_, eu_;
  std::optional<core::https::testing::ScopedNetworkSettings> seam_;
  std::string last_json_;
};

TEST_F(AttestationExport, RefusesBadArgumentsWithoutLeavingTheGateClosed) {
  OutBuffer buf;
  const std::string ok = request_with();
  EXPECT_EQ(kavro_verify_run_attestation(nullptr, reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), &buf.data,
                                         &buf.len),
            -1);
  EXPECT_EQ(kavro_verify_run_attestation(handle(), nullptr, 0, &buf.data, &buf.len), -1);
  EXPECT_EQ(count("ATTESTATION_RUNNING flag set to true"), 0u);
  struct Case {
    std::string request;
    int32_t code;
  } cases[] = {
      {"", -4},
      {"\xff\xfe", -1},
      {"{\"challenge\":[1,2,3]}", -1},
      {"{\"challenge\":\"0123456789abcdef0123456789abcdef\"}", -4},
      {"{}", -4},
      {request_with() + " x", -4},
  };
  for (const auto& c : cases) {
    const uint8_t* p = c.request.empty() ? reinterpret_cast<const uint8_t*>("") : reinterpret_cast<const uint8_t*>(c.request.data());
    EXPECT_EQ(kavro_verify_run_attestation(handle(), p, c.request.size(), &buf.data, &buf.len), c.code) << c.request;
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_NE(kavro_verify_has_key(handle()), -100);
  }
  const std::string short_challenge = request_with("", 31);
  EXPECT_EQ(kavro_verify_run_attestation(handle(), reinterpret_cast<const uint8_t*>(short_challenge.data()),
                                         short_challenge.size(), &buf.data, &buf.len),
            -1);
  EXPECT_EQ(count("kavro_verify_run_attestation: challenge too short (31 < 32)"), 1u);
  EXPECT_EQ(count("ATTESTATION_RUNNING flag set to true"), count("ATTESTATION_RUNNING flag cleared"));
}

TEST_F(AttestationExport, ClosedNetworkChallengeOnlyThenTheStoredKey) {
  const int refused = refused_port();
  auto net = core::https::network_settings();
  net.registry_url = net.registry_us_url = net.registry_eu_url = "https://127.0.0.1:" + std::to_string(refused);
  core::testing::set_steward_key_validation({});  // the library's own, against refused ports
  seam_.reset();
  seam_.emplace(net, pki_->root_pem());

  core::FullAttestationResult r;
  ASSERT_EQ(run(request_with(), r), 0);
  // Refusals end the run before its deadline: the sources are unreachable, not timed out.
  EXPECT_EQ(r.sources.validation_status, "NoSourcesReachable");
  EXPECT_EQ(r.sources.valid_sources(), 0u);
  EXPECT_FALSE(r.valid);
  EXPECT_FALSE(r.level_pending);
  EXPECT_EQ(r.level, 0);
  ASSERT_TRUE(r.key_attestation);
  EXPECT_EQ(r.key_attestation->key_type, "ephemeral");
  EXPECT_EQ(r.key_attestation->binary_version, "3.7.0");
  EXPECT_EQ(r.key_attestation->platform_os, "linux");
  EXPECT_EQ(r.key_attestation->ed25519_fingerprint.size(), 64u);
  EXPECT_THAT(r.diagnostics, StartsWith("=== KEY ATTESTATION ===\nKey type: ephemeral ("));
  EXPECT_THAT(r.diagnostics, HasSubstr("=== FILE INTEGRITY ===\n  SKIP (no version/root provided)\n"));
  EXPECT_THAT(r.diagnostics, HasSubstr("=== MODULE INTEGRITY ===\n  SKIP (no agent_version)\n"));
  EXPECT_THAT(r.diagnostics, HasSubstr("\n\nSummary: 0/3 checks passed, level=0/5\nTime: "));
  EXPECT_EQ(count_prefix("No key found during attestation, generating ephemeral Ed25519 key"), 1u);
  // The members come in their declared order, compact.
  EXPECT_THAT(last_json_, StartsWith("{\"valid\":false,\"level\":0,\"level_pending\":false,\"self_verification\":null,"
                                     "\"key_attestation\":{"));
  EXPECT_EQ(kavro_verify_has_key(handle()), 1);

  // The stored key is now filled in as the fingerprint: one more check, an unreachable registry.
  ASSERT_EQ(run(request_with(), r), 0);
  EXPECT_EQ(r.checks_total, 4u);
  EXPECT_THAT(r.registry_key_status, StartsWith("error:HTTPS error: All registry endpoints failed for verify/key/"));
  EXPECT_EQ(r.key_attestation->key_type, "registry_unavailable");
  EXPECT_THAT(r.diagnostics, HasSubstr("\n\nSummary: 0/4 checks passed, level=0/5\nTime: "));
  EXPECT_GE(count_prefix("Auto-populating key_fingerprint from ed25519_signer: "), 1u);
  EXPECT_EQ(count("ATTESTATION_RUNNING flag set to true"), count("ATTESTATION_RUNNING flag cleared"));
}

TEST_F(AttestationExport, RevokedKeyAndDisagreeingSourcesPassNothing) {
  set_sources(sources_with(core::ValidationStatus::SourcesDisagree));
  script_all(R"({"routes": {"/v1/verify/key/*": [{"status": 200, "body": "{\"found\":true,\"status\":\"KEY_REVOKED\",\"status_code\":1}"}]}})");
  core::FullAttestationResult r;
  ASSERT_EQ(run(request_with("\"key_fingerprint\":\"fp\""), r), 0);
  EXPECT_EQ(r.registry_key_status, "revoked");
  EXPECT_EQ(r.sources.valid_sources(), 0u);
  EXPECT_EQ(r.sources.validation_status, "SourcesDisagree");
  EXPECT_TRUE(r.sources.https_reachable);
  EXPECT_EQ(r.checks_passed, 0u);
  EXPECT_EQ(r.errors.back(), "Registry key: REVOKED");
  EXPECT_EQ(r.key_attestation->key_type, "ephemeral");  // no key was loaded before the call
  ASSERT_EQ(run(request_with("\"key_fingerprint\":\"fp\""), r), 0);
  EXPECT_EQ(r.key_attestation->key_type, "portal_revoked");
}

class AgentTreeExport : public AttestationExport {
 protected:
  void SetUp() override {
    AttestationExport::SetUp();
    const std::map<std::string, std::string> files = {
        {"kavro_engine/__init__.py", "init"}, {"kavro_engine/core.py", "x = 1\n"}, {"config.yaml", "a: 1\n"}};
    std::string list, concatenated;
    for (const auto& [rel, content] : files) {
      const auto p = agent_.path() / rel;
      std::filesystem::create_directories(p.parent_path());
      write_text(p, content);
      const std::string d = core::sha256_hex(content);
      list += (list.empty() ? "" : ",") + json_text(rel) + ":" + json_text(d);
      concatenated += d;
    }
    build_json_ = "{\"build_id\":\"b-9\",\"version\":\"1.0\",\"build_hash\":\"bh\",\"file_manifest_hash\":" +
                  json_text(core::sha256_hex(concatenated)) +
                  ",\"file_manifest_count\":3,\"file_manifest_json\":{\"version\":\"1.0\",\"files\":{" + list + "}}}";
  }
  std::string serve_build() const {
    return "{\"routes\": {\"/v1/builds/1.0?project=kavro-agent\": [{\"status\": 200, \"body\": " + json_text(build_json_) +
           "}]}}";
  }
  std::string request() const {
    return request_with("\"agent_version\":\"1.0\",\"agent_root\":" + json_text(agent_.path().string()));
  }

  TempDir agent_;
  std::string build_json_;
};

TEST_F(AgentTreeExport, ChecksTheAgentThenCatchesAChangeAndFallsBackToTheCache) {
  set_sources(sources_with(core::ValidationStatus::AllSourcesAgree));
  primary_->script(serve_build());
  core::FullAttestationResult r;
  ASSERT_EQ(run(request(), r), 0);
  ASSERT_TRUE(r.file_integrity && r.file_integrity->full);
  EXPECT_TRUE(r.file_integrity->full->valid);
  ASSERT_TRUE(r.module_integrity);
  EXPECT_TRUE(r.module_integrity->valid);
  EXPECT_EQ(r.sources.valid_sources(), 3u);
  // Sources 3 + module 1 pass; the key status is not_found on an unscripted route (404 ->
  // "error:..."), counted and failed. A software-only host has no self-verification: level 0.
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(r.checks_total, 4u);
  EXPECT_EQ(r.checks_passed, 4u);
  EXPECT_TRUE(r.valid);

  write_text(agent_.path() / "config.yaml", "a: 2\n");
  ASSERT_EQ(run(request(), r), 0);
  ASSERT_TRUE(r.module_integrity);
  ASSERT_EQ(r.module_integrity->registry_mismatch.count("config.yaml"), 1u);
  EXPECT_EQ(r.module_integrity->registry_mismatch.at("config.yaml").source, "disk");
  EXPECT_THAT(r.errors, ::testing::Contains("Module integrity: 1 registry mismatches"));
  EXPECT_FALSE(r.valid);

  script_all(R"({"default": {"status": 503}})");
  ASSERT_EQ(run(request(), r), 0);
  EXPECT_EQ(count("VERIFY MANIFEST_CACHE FALLBACK: Using cached build record (version=1.0, 3 files) — registry "
                  "unreachable"),
            1u);
  ASSERT_TRUE(r.file_integrity && r.file_integrity->full);
  EXPECT_EQ(r.file_integrity->full->files_checked, 3u);
}

// The library's own steward-key validation over loopback services: DNS over HTTPS, the two DNS
// JSON services and the registry's HTTPS steward-key endpoint, all agreeing.
TEST_F(AgentTreeExport, AgreeingStewardSourcesOnLoopbackCountThree) {
  auto [doh, google, cloudflare] = start_steward_services();
  ASSERT_TRUE(doh && google && cloudflare);

  const std::vector<std::uint8_t> ed(32, 0x11), pqc(1952, 0x22);
  const std::string txt = "v=kavro2 key=ed25519:" + base64_encode(ed) + " pqc_fp=sha256:" + core::sha256_hex(pqc) +
                          " rev=7 ts=1000";
  nlohmann::json names = {{"_kavro-verify.us.test", {{"records", {{{"type", "TXT"}, {"strings", {txt}}}}}}},
                          {"_kavro-verify.eu.test", {{"records", {{{"type", "TXT"}, {"strings", {txt}}}}}}}};
  doh->script(nlohmann::json({{"names", names}, {"default", {{"rcode", 3}}}}).dump());
  const std::string json_answer =
      nlohmann::json({{"Status", 0}, {"Answer", {{{"type", 16}, {"TTL", 60}, {"data", "\"" + txt + "\""}}}}}).dump();
  auto json_routes = [&](const std::string& path) {
    nlohmann::json r = {{path + "?name=_kavro-verify.us.test&type=TXT", {{{"status", 200}, {"body", json_answer}}}},
                        {path + "?name=_kavro-verify.eu.test&type=TXT", {{{"status", 200}, {"body", json_answer}}}}};
    return nlohmann::json({{"routes", r}}).dump();
  };
  google->script(json_routes("/resolve"));
  cloudflare->script(json_routes("/dns-query"));
  const std::string steward =
      nlohmann::json({{"classical", {{"algorithm", "Ed25519"}, {"key", base64_encode(ed)}, {"key_id", "c1"}}},
                      {"pqc",
                       {{"algorithm", "ML-DSA-65"},
                        {"key", base64_encode(pqc)},
                        {"key_id", "p1"},
                        {"fingerprint", "sha256:" + core::sha256_hex(pqc)}}},
                      {"signature_mode", "hybrid"},
                      {"revision", 7},
                      {"timestamp", 1700000000}})
          .dump();
  primary_->script("{\"routes\": {\"/v1/builds/1.0?project=kavro-agent\": [{\"status\": 200, \"body\": " +
                   json_text(build_json_) + "}], \"/v1/steward-key\": [{\"status\": 200, \"body\": " +
                   json_text(steward) + "}]}}");

  core::FullAttestationResult r;
  ASSERT_EQ(run(request(), r), 0);
  EXPECT_EQ(r.sources.validation_status, "AllSourcesAgree");
  EXPECT_EQ(r.sources.valid_sources(), 3u);
  EXPECT_THAT(r.diagnostics, HasSubstr("  HTTPS:  ✓ OK (reachable=true)\n  Status: AllSourcesAgree\n"));
  ASSERT_TRUE(r.module_integrity);
  EXPECT_TRUE(r.module_integrity->valid);
  EXPECT_EQ(count("VERIFY STEP 4/5 COMPLETE: 3/3 sources reachable"), 1u);
}

// The agent's package directory is a link to a release inside the agent root, as deployments
// switch releases: the module check reads through it and catches a changed file. Links that
// leave the root are never opened, and a registry path holding a NUL is not read.
TEST_F(AgentTreeExport, ModuleCheckReadsThroughLinksInsideTheRootOnly) {
  namespace fs = std::filesystem;
  set_sources(sources_with(core::ValidationStatus::AllSourcesAgree));
  const fs::path agent = agent_.path();
  fs::create_directories(agent / "releases/1.2.3");
  fs::rename(agent / "kavro_engine", agent / "releases/1.2.3/kavro_engine");
  fs::create_directory_symlink("releases/1.2.3/kavro_engine", agent / "kavro_engine");
  write_text(agent / "releases/1.2.3/kavro_engine/core.py", "x = 2\n");
  TempDir outside;
  write_text(outside / "secret.py", "secret");
  fs::create_symlink("../../../../" + outside.path().filename().string() + "/secret.py",
                     agent / "releases/1.2.3/kavro_engine/escape.py");
  fs::create_symlink(outside / "secret.py", agent / "releases/1.2.3/kavro_engine/absolute.py");
  OpenWatch watch(outside.path());
  ASSERT_TRUE(watch.armed());

  const std::string registered = core::sha256_hex("x = 1\n");
  const std::string secret = core::sha256_hex("secret");
  const std::map<std::string, std::string> files = {{"config.yaml", core::sha256_hex("a: 1\n")},
                                                    {"kavro_engine/__init__.py", core::sha256_hex("init")},
                                                    {"kavro_engine/core.py", registered}};
  std::string list = R"("kavro_engine/escape.py":")" + secret + R"(","kavro_engine/absolute.py":")" + secret +
                     R"(","kavro_engine/core.py\u0000x":")" + registered + "\"";
  std::string agent_hashes;
  for (const auto& [path, digest] : files) {
    list += "," + json_text(path) + ":" + json_text(digest);
    agent_hashes += (agent_hashes.empty() ? "" : ",") + json_text(path) + ":" + json_text(digest);
  }
  const std::string build = R"({"build_id":"b-9","version":"1.0","build_hash":"bh","file_manifest_hash":"m",)"
                            R"("file_manifest_count":6,"file_manifest_json":{"version":"1.0","files":{)" + list + "}}}";
  primary_->script("{\"routes\": {\"/v1/builds/1.0?project=kavro-agent\": [{\"status\": 200, \"body\": " +
                   json_text(build) + "}]}}");
  const std::string base = "\"agent_version\":\"1.0\",\"skip_file_integrity\":true,\"agent_root\":" +
                           json_text(agent.string());

  struct Case {
    std::string members;
    std::string error;
  };
  const std::vector<Case> cases = {
      {base, "Module integrity: 1 registry mismatches"},
      {base + ",\"python_hashes\":{\"total_hash\":\"t\",\"module_count\":3,\"module_hashes\":{" + agent_hashes + "}}",
       "Module integrity: 1 disk/agent mismatches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    logs_.clear();
    core::FullAttestationResult r;
    ASSERT_EQ(run(request_with(c.members), r), 0);
    ASSERT_TRUE(r.module_integrity);
    const core::ModuleIntegrityResult& m = *r.module_integrity;
    EXPECT_FALSE(m.valid);
    EXPECT_FALSE(r.valid);
    EXPECT_THAT(r.errors, ::testing::Contains(c.error));
    if (c.error.find("registry") != std::string::npos) {
      ASSERT_EQ(m.registry_mismatch.count("kavro_engine/core.py"), 1u);
      EXPECT_EQ(m.registry_mismatch.at("kavro_engine/core.py"),
                (core::RegistryMismatch{core::sha256_hex("x = 2\n"), std::nullopt, registered, "disk"}));
      EXPECT_THAT(m.filesystem_verified, ElementsAre("config.yaml", "kavro_engine/__init__.py"));
    } else {
      ASSERT_EQ(m.disk_agent_mismatch.count("kavro_engine/core.py"), 1u);
      EXPECT_EQ(m.disk_agent_mismatch.at("kavro_engine/core.py").registry_match, "agent");
      EXPECT_THAT(m.cross_validated, ElementsAre("config.yaml", "kavro_engine/__init__.py"));
    }
    EXPECT_THAT(m.missing, ::testing::UnorderedElementsAre("kavro_engine/absolute.py", "kavro_engine/escape.py",
                                                           std::string("kavro_engine/core.py\0x", 22)));
    for (const char* path : {"\"kavro_engine/absolute.py\"", "\"kavro_engine/core.py\\0x\"", "\"kavro_engine/escape.py\""}) {
      EXPECT_EQ(count(std::string("run_module_integrity: registry path ") + path +
                      " does not name a file inside the agent root; not read"),
                1u)
          << path;
    }
  }
  EXPECT_THAT(watch.opened(), ::testing::IsEmpty());
}

// An agent root whose text holds a NUL names no directory: it is not examined, although the
// part before the NUL is a complete agent tree matching the registered build.
TEST_F(AgentTreeExport, AgentRootWithNulIsNotExamined) {
  set_sources(sources_with(core::ValidationStatus::AllSourcesAgree));
  primary_->script(serve_build());
  core::FullAttestationResult r;
  const std::string root = json_text(agent_.path().string());
  ASSERT_EQ(run(request_with("\"agent_version\":\"1.0\",\"agent_root\":" + root.substr(0, root.size() - 1) +
                             "\\u0000/x\""),
                r),
            0);
  ASSERT_TRUE(r.module_integrity);
  EXPECT_TRUE(r.module_integrity->filesystem_verified.empty());
  EXPECT_EQ(r.module_integrity->missing.size(), 3u);
  EXPECT_FALSE(r.python_integrity);
  EXPECT_EQ(count("VERIFY STEP 5/6 COMPLETE: SKIP (tree-walk found no python modules under agent_root)"), 1u);
  ASSERT_TRUE(r.file_integrity && r.file_integrity->full);
  EXPECT_EQ(r.file_integrity->full->files_passed, 0u);
  EXPECT_EQ(r.file_integrity->full->files_missing, 3u);
  EXPECT_TRUE(r.file_integrity->full->unexpected_files.empty());
}

TEST_F(AttestationExport, InjectsTheCachedAuditTrailOnlyWhenTheRunHasNone) {
  const auto db = tmp_.path() / "audit.db";
  write_audit_db(db, make_chain(3));
  OutBuffer audit;
  ASSERT_EQ(kavro_verify_audit_trail(handle(), db.c_str(), nullptr, nullptr, &audit.data, &audit.len), 0);
  core::FullAttestationResult r;
  ASSERT_EQ(run(request_with(), r), 0);
  ASSERT_TRUE(r.audit_trail);
  EXPECT_TRUE(r.audit_trail->valid);
  EXPECT_EQ(r.audit_trail->total_entries, 3u);
  EXPECT_EQ(r.checks_total, 4u);  // three sources and the cached trail; no key was loaded yet
  EXPECT_EQ(r.checks_passed, 1u);
  EXPECT_EQ(count("Injecting cached audit trail for L5: valid=true, entries=3"), 1u);

  // Entries in the request are verified by the run; the cache is then not counted again.
  ASSERT_EQ(run(request_with("\"audit_entries\":[]"), r), 0);
  ASSERT_TRUE(r.audit_trail);
  EXPECT_EQ(r.audit_trail->total_entries, 0u);
  EXPECT_EQ(count("Injecting cached audit trail for L5: valid=true, entries=3"), 1u);
}

TEST_F(AttestationExport, InjectsTheCachedDeviceAttestation) {
  core::FullAttestationResult plain;
  ASSERT_EQ(run(request_with(), plain), 0);  // leaves an agent key: both runs below count the key check
  ASSERT_EQ(run(request_with(), plain), 0);
  ASSERT_EQ(kavro_verify_device_attestation_failed(handle(), "android", 7, "x"), 0);
  core::FullAttestationResult r;
  ASSERT_EQ(run(request_with(), r), 0);
  ASSERT_TRUE(r.device_attestation);
  EXPECT_EQ(r.device_attestation->platform, "android");
  EXPECT_FALSE(r.device_attestation->verified);
  EXPECT_EQ(r.device_attestation->error, "x");
  EXPECT_THAT(last_json_, HasSubstr("\"device_attestation\":{\"platform\":\"android\",\"verified\":false,"));
  EXPECT_EQ(r.checks_total, plain.checks_total + 1);
  EXPECT_EQ(r.checks_passed, plain.checks_passed);
}

// A registry that accepts and never answers: the export gives up after 10 s with its time-out
// result; meanwhile the agent-key exports are held back, also while a second run overlaps, and
// the handle is destroyed cleanly right after.
TEST_F(AttestationExport, NeverAnsweringRegistryEndsAtTheDeadline) {
  script_all(R"({"default": {"hang": true}})");
  core::FullAttestationResult r;
  const std::string rq = request_with("\"agent_version\":\"1.0\",\"key_fingerprint\":\"fp\"");
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> second_done{false};
  std::future<int32_t> second;
  std::thread probe([&] {
    // Once the first run holds the gate it keeps it until its deadline: nothing answers it.
    EXPECT_TRUE(wait_until([&] { return count("ATTESTATION_RUNNING flag set to true") >= 1; }));
    EXPECT_EQ(kavro_verify_has_key(handle()), -100);
    // The second run starts half-way through the first, so its own deadline comes five seconds
    // after the first's: two deadlines that far apart cannot swap on a loaded machine.
    std::this_thread::sleep_until(started + 5s);
    second = std::async(std::launch::async, [&] {
      OutBuffer buf;
      const int32_t rc = kavro_verify_run_attestation(handle(), reinterpret_cast<const uint8_t*>(rq.data()), rq.size(),
                                                      &buf.data, &buf.len);
      second_done = true;
      return rc;
    });
  });
  ASSERT_EQ(run(rq, r), 0);
  const auto took = std::chrono::steady_clock::now() - started;
  probe.join();
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 14s);  // well before the run's own 15 s limit would end it
  EXPECT_EQ(r.registry_key_status, "timeout");
  EXPECT_THAT(r.errors, ElementsAre("Attestation timeout: network unreachable"));
  EXPECT_EQ(r.sources.validation_status, "timeout");
  EXPECT_EQ(r.level, 0);
  EXPECT_FALSE(r.valid);
  EXPECT_THAT(r.diagnostics, HasSubstr("\nTIMEOUT: Attestation did not complete within 10s.\nThis usually indicates the "
                                       "registry server is unreachable.\n"));
  EXPECT_EQ(count("kavro_verify_run_attestation: TIMEOUT after 10s - network unreachable"), 1u);
  // The second run still holds the gate.
  if (!second_done) {
    EXPECT_EQ(kavro_verify_has_key(handle()), -100);
  }
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(second.get(), 0);
  EXPECT_NE(kavro_verify_has_key(handle()), -100);
}

// Every registry and every steward-key source (the HTTPS endpoint, DNS-over-HTTPS and both DNS
// JSON services) accepts and never answers. At the deadline the run is called off: after the
// export returns with the time-out result, no request reaches any of them and no line of the run
// is delivered, although each of its requests would time out (8 s) and go on to the next source.
TEST_F(AttestationExport, RunCalledOffAtTheDeadlineSendsAndLogsNothingMore) {
  auto [doh, google, cloudflare] = start_steward_services();
  ASSERT_TRUE(doh && google && cloudflare);
  const std::string hang = R"({"default": {"hang": true}})";
  script_all(hang);  // the steward-key endpoint is the primary registry's
  google->script(hang);
  cloudflare->script(hang);
  doh->script(hang);

  // The services are captured by name: clang 14 cannot capture structured bindings implicitly.
  auto request_counts = [&, &doh = doh, &google = google, &cloudflare = cloudflare] {
    return std::vector<std::size_t>{primary_->requests().size(), us_->requests().size(),  eu_->requests().size(),
                                    google->requests().size(),   cloudflare->requests().size(), doh->queries().size()};
  };
  core::FullAttestationResult r;
  ASSERT_EQ(run(request_with("\"agent_version\":\"1.0\",\"key_fingerprint\":\"fp\""), r), 0);
  const std::vector<std::size_t> at_return = request_counts();
  const std::vector<LogLine> lines_at_return = logs_.lines();

  EXPECT_EQ(r.registry_key_status, "timeout");
  EXPECT_THAT(r.errors, ElementsAre("Attestation timeout: network unreachable"));
  EXPECT_EQ(r.sources.validation_status, "timeout");
  EXPECT_EQ(r.sources.https_error, "timeout");
  EXPECT_EQ(r.sources.dns_us_error, "timeout");
  EXPECT_EQ(r.sources.dns_eu_error, "timeout");
  EXPECT_EQ(r.checks_passed, 0u);
  EXPECT_EQ(r.level, 0);
  EXPECT_FALSE(r.level_pending);
  EXPECT_FALSE(r.valid);
  EXPECT_THAT(r.diagnostics, HasSubstr("\nTIMEOUT: Attestation did not complete within 10s.\nThis usually indicates the "
                                       "registry server is unreachable.\n"));
  EXPECT_EQ(count("kavro_verify_run_attestation: TIMEOUT after 10s - network unreachable"), 1u);
  // The run had reached every source before the deadline.
  EXPECT_GE(at_return[0], 3u);  // build record, key status, steward key
  EXPECT_GE(at_return[3] + at_return[4], 2u);
  EXPECT_GE(at_return[5], 2u);

  // Without the call-off the first requests time out at 8 s and the next ones go out at 16 s;
  // the run's own 15 s limit would log at 15 s and its steps after that.
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(request_counts(), at_return);
  const std::vector<LogLine> later = logs_.lines();
  for (std::size_t i = lines_at_return.size(); i < later.size(); ++i)
    ADD_FAILURE() << "line after the export returned: " << later[i].target << ": " << later[i].message;
}

// A validation that keeps its worker busy, without yielding, until `released` is set (at most
// 60 s), as hashing a large agent tree does. `busy_since` receives the moment it began.
asio::awaitable<core::ValidationResult> busy_validation(std::shared_ptr<std::atomic<std::int64_t>> busy_since,
                                                        std::shared_ptr<std::atomic<bool>> released) {
  busy_since->store(std::chrono::steady_clock::now().time_since_epoch().count());
  (void)wait_until([&] { return released->load(); }, 60s);
  co_return sources_with(core::ValidationStatus::AllSourcesAgree);
}

// The run is busy at the deadline, not waiting on anything: the export does not wait for it to
// stop. It returns the time-out result at the deadline plus its own completion steps, while the
// run is still busy; the run, let go afterwards, ends at its next check.
TEST_F(AttestationExport, RunBusyAtTheDeadlineDoesNotHoldTheCaller) {
  auto busy_since = std::make_shared<std::atomic<std::int64_t>>(0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  core::testing::set_steward_key_validation(
      [busy_since, released](const core::ConsensusValidator&) { return busy_validation(busy_since, released); });
  core::FullAttestationResult r;
  const int32_t rc = run(request_with("\"agent_version\":\"1.0\",\"key_fingerprint\":\"fp\""), r);
  const auto returned = std::chrono::steady_clock::now();
  const bool still_busy = busy_since->load() != 0 && !released->load();
  released->store(true);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(still_busy);
  // The deadline was fixed before the run began, so this is at most the 10 s and the completion
  // steps; a caller that waited for the busy run, even for a grace period of 2 s, would be later.
  const auto busy_until_return =
      returned - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(busy_since->load()));
  EXPECT_LT(busy_until_return, 12s);
  EXPECT_EQ(r.registry_key_status, "timeout");
  EXPECT_THAT(r.errors, ElementsAre("Attestation timeout: network unreachable"));
  EXPECT_EQ(count("kavro_verify_run_attestation: TIMEOUT after 10s - network unreachable"), 1u);
  EXPECT_EQ(count("VERIFY STEP 4/5 COMPLETE: 3/3 sources reachable"), 0u);
}

std::atomic<int32_t> g_nested_code{1};
std::atomic<KavroVerifyHandle*> g_nested_handle{nullptr};

void nesting_callback(int32_t, const char*, const char* message) {
  if (std::string_view(message).starts_with("VERIFY PHASE 1/2 STARTING") && g_nested_code.load() == 1) {
    g_nested_code = 2;
    const std::string rq = request_with();
    uint8_t* out = nullptr;
    size_t len = 0;
    g_nested_code = kavro_verify_run_attestation(g_nested_handle.load(), reinterpret_cast<const uint8_t*>(rq.data()),
                                                 rq.size(), &out, &len);
    kavro_verify_free(out);
  }
}

TEST_F(AttestationExport, RefusedFromTheHandlesOwnWorkers) {
  g_nested_handle = handle();
  g_nested_code = 1;
  kavro_verify_set_log_callback(&nesting_callback);
  core::FullAttestationResult r;
  const int32_t rc = run(request_with(), r);
  kavro_verify_set_log_callback(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_nested_code.load(), -99);
}

TEST_F(AttestationExport, ProofSignsTheRawChallenge) {
  std::vector<uint8_t> challenge(32, 0);
  challenge[5] = 0xab;
  OutBuffer buf;
  EXPECT_EQ(kavro_verify_export_attestation(handle(), challenge.data(), 31, &buf.data, &buf.len), -1);
  EXPECT_EQ(count("kavro_verify_export_attestation: challenge too short (31 < 32)"), 1u);
  ASSERT_EQ(kavro_verify_export_attestation(handle(), challenge.data(), challenge.size(), &buf.data, &buf.len), 0);
  const std::string proof(reinterpret_cast<const char*>(buf.data), buf.len);
  auto value = [&](const std::string& key) {
    const auto at = proof.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << key;
    std::string v = proof.substr(at + key.size() + 3);
    if (v[0] == '"') return v.substr(1, v.find('"', 1) - 1);
    return v.substr(0, v.find_first_of(",}"));
  };
  EXPECT_EQ(value("key_type"), "generated");
  EXPECT_EQ(value("challenge"), to_hex(challenge));
  EXPECT_EQ(value("log_entry_count"), "0");
  EXPECT_EQ(value("merkle_root"), std::string(64, '0'));
  EXPECT_THAT(proof, StartsWith("{\"binary_version\":\"3.7.0\",\"challenge\":"));
  EXPECT_THAT(proof, HasSubstr(",\"platform_integrity\":{\"note\":\"Platform integrity tokens only available on "
                               "mobile\",\"type\":\"not_applicable\"},\"pqc_algorithm\":\"ML-DSA-65\","
                               "\"pqc_available\":true,\"pqc_public_key\":\"\",\"pqc_signature\":\"\",\"running_in_vm\":"));
  const auto pk = from_hex(value("hardware_public_key"));
  const auto sig = from_hex(value("classical_signature"));
  ASSERT_TRUE(pk && sig);
  ASSERT_EQ(pk->size(), 32u);
  ASSERT_EQ(sig->size(), 64u);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk->data(), pk->size());
  ASSERT_NE(key, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig->data(), sig->size(), challenge.data(), challenge.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  OutBuffer again;
  ASSERT_EQ(kavro_verify_export_attestation(handle(), challenge.data(), challenge.size(), &again.data, &again.len), 0);
  const std::string second(reinterpret_cast<const char*>(again.data), again.len);
  EXPECT_THAT(second, HasSubstr("\"key_type\":\"persisted\""));
  EXPECT_THAT(second, HasSubstr("\"hardware_public_key\":\"" + value("hardware_public_key") + "\""));
}

}  // namespace
}  // namespace kavro::test
