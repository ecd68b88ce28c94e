// The full attestation run: its network phase against loopback registries, the process-wide
// prefetch cache and baseline, the local steps in order with their counts, errors and report,
// and the run's own time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "async_test.hpp"
#include "file_integrity_fixtures.hpp"
#include "kavro/core/https/http_client.hpp"
#include "kavro/core/unified/attestation_run.hpp"
#include "kavro/core/unified/module_checks.hpp"
#include "registry_servers.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wraps a ready result in a coroutine so that a context's validate hook can hand back a fixed
// answer without any network I/O.
asio::awaitable<ValidationResult> fixed_validation(ValidationResult v) { co_return v; }

// Every one of the three sources is reachable and the status is AllSourcesAgree; tests that change
// only the status use it to show that reachable sources are not enough to be counted valid.
ValidationResult all_agree() {
  ValidationResult v;
  v.status = ValidationStatus::AllSourcesAgree;
  v.dns_us_reachable = v.dns_eu_reachable = v.https_reachable = true;
  return v;
}

// Every source is unreachable and each has its own error text; the diagnostics test expects
// exactly these three texts, one under each failing source line.
ValidationResult none_reachable() {
  ValidationResult v;
  v.status = ValidationStatus::NoSourcesReachable;
  v.dns_us_error = "us down";
  v.dns_eu_error = "eu down";
  v.https_error = "https down";
  return v;
}

// The lambda captures v by value, so every call of the hook yields the same result whatever
// validator it is given. No registry client is set, so the build-record and key steps take their
// no-client paths.
std::shared_ptr<AttestationContext> context_with(ValidationResult v) {
  auto ctx = std::make_shared<AttestationContext>();
  ctx->validate = [v](const ConsensusValidator&) { return fixed_validation(v); };
  return ctx;
}

// The unified target's messages at INFO and above, in order.
std::vector<std::string> unified_lines() {
  std::vector<std::string> out;
  for (const auto& e : test::LogRecorder::events()) {
    // Levels compare with the more severe ones as lower values, so `<= Info` keeps Info and
    // everything above it and drops Debug and Trace lines.
    if (e.target == kUnifiedTarget && e.level <= log::Level::Info) out.push_back(e.message);
  }
  return out;
}

// Looks across the events of every target for an exact match of the whole message, so a partial
// text never matches; it is used for lines whose position in the log varies between runs.
bool logged_line(const std::string& text) {
  for (const auto& e : test::LogRecorder::events())
    if (e.message == text) return true;
  return false;
}

// The prefetch cache is process-wide, and a build record cached by one run is used as a fallback
// by any later run, so each test starts and ends with it emptied to keep tests from seeing each
// other's records.
class AttestationRun : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_prefetch_cache(); }
  void TearDown() override { testing::reset_prefetch_cache(); }

  // Spawns the timed run on a strand of the shared runtime and blocks the test thread on its
  // future for up to 60 s before taking the result.
  FullAttestationResult run(FullAttestationRequest rq, std::shared_ptr<AttestationContext> ctx) {
    // The strand keeps the run's coroutine steps from running at once on the runtime's two
    // threads.
    auto strand = asio::make_strand(rt_.context());
    auto fut = asio::co_spawn(strand,
                              run_attestation_with_timeout(std::make_shared<FullAttestationRequest>(std::move(rq)),
                                                           std::move(ctx)),
                              asio::use_future);
    EXPECT_EQ(fut.wait_for(60s), std::future_status::ready);
    return fut.get();
  }

  // Members are destroyed in reverse order, so rt_ and its threads go before the recorder that
  // captures their log events.
  test::LogRecorder log_;
  // The argument is the runtime's thread count; a later test builds a one-thread runtime to hold
  // its only thread.
  Runtime rt_{2};
};

TEST_F(AttestationRun, ChallengeOnlyWithoutRegistry) {
  // With an empty request only the three source checks are counted, so checks_total is 3; all of
  // them fail, the level stays 0 and pending, and the key is not_checked because no fingerprint
  // was given.
  const FullAttestationResult r = run({}, context_with(none_reachable()));
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.checks_total, 3u);
  EXPECT_EQ(r.checks_passed, 0u);
  EXPECT_TRUE(r.level_pending);
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(r.registry_key_status, "not_checked");
  EXPECT_EQ(r.sources.validation_status, "NoSourcesReachable");
  EXPECT_FALSE(r.file_integrity || r.module_integrity || r.python_integrity || r.audit_trail);
  // Skipped steps add no errors; errors come only from steps that ran and failed.
  EXPECT_TRUE(r.errors.empty());
  EXPECT_GT(r.timestamp, 1700000000);

  const std::string d = r.diagnostics;
  // The expected text stops at "Time: " because the elapsed milliseconds that follow differ from
  // run to run; only their "ms\n" ending is checked below.
  const std::string want_prefix =
      "=== SOURCE VALIDATION ===\n"
      "  DNS US: ✗ FAIL (reachable=false)\n    └─ Error: us down\n"
      "  DNS EU: ✗ FAIL (reachable=false)\n    └─ Error: eu down\n"
      "  HTTPS:  ✗ FAIL (reachable=false)\n    └─ Error: https down\n"
      "  Status: NoSourcesReachable\n\n"
      "=== FILE INTEGRITY ===\n  SKIP (no version/root provided)\n\n"
      "=== PYTHON INTEGRITY ===\n  SKIP (no python_hashes and no agent_root)\n\n"
      "=== MODULE INTEGRITY ===\n  SKIP (no agent_version)\n\n"
      "=== AUDIT TRAIL ===\n  SKIP (no entries provided)\n\n"
      "=== REGISTRY KEY ===\n  Status: not_checked (no fingerprint provided)\n\n"
      "\nSummary: 0/3 checks passed, level=0/5\nTime: ";
  ASSERT_EQ(d.substr(0, want_prefix.size()), want_prefix);
  EXPECT_TRUE(d.ends_with("ms\n"));

  const auto lines = unified_lines();
  // The three network steps all start before any of them completes, and the key step completes
  // before the source step. The six local steps then run one after another from 2/6 to 6/6. The
  // baseline line reads true for both file and python integrity even though both steps were
  // skipped.
  const std::vector<std::string> want = {
      "VERIFY ATTESTATION STARTING: Full attestation with network+integrity checks",
      "VERIFY PHASE 1/2 STARTING: Parallel manifest fetch + validation (5 network calls)",
      "VERIFY STEP 3/5 STARTING: Agent build record fetch (project=kavro-agent)",
      "VERIFY STEP 3/5 COMPLETE: SKIP (no agent_version)",
      "VERIFY STEP 4/5 STARTING: Source validation (DNS US + EU + HTTPS)",
      "VERIFY STEP 5/5 STARTING: Registry key verification",
      "VERIFY STEP 5/5 COMPLETE: SKIP (no fingerprint)",
      "VERIFY STEP 4/5 COMPLETE: 0/3 sources reachable",
      "VERIFY PHASE 1/2 COMPLETE: All network fetches done",
      "VERIFY MANIFEST_CACHE MISS: No cached build record available and registry unreachable — L4 file integrity "
      "will be skipped",
      "VERIFY PHASE 2/2 STARTING: Local verification (6 checks)",
      "VERIFY STEP 2/6 STARTING: File integrity check",
      "VERIFY STEP 2/6 COMPLETE: SKIP (disabled or no root)",
      "VERIFY STEP 3/6 STARTING: Module integrity check",
      "VERIFY STEP 3/6 COMPLETE: SKIP (no agent_version)",
      "VERIFY STEP 4/6 STARTING: Source validation analysis",
      "VERIFY STEP 4/6 COMPLETE: 0/3 sources valid (status=NoSourcesReachable)",
      "VERIFY STEP 5/6 STARTING: Python module integrity",
      "VERIFY STEP 5/6 COMPLETE: SKIP (no python_hashes and no agent_root)",
      "VERIFY STEP 6/6 STARTING: Audit trail verification",
      "VERIFY STEP 6/6 COMPLETE: SKIP (no entries provided)",
      "L5 calculation: l4_pass=false, audit_valid=false, audit_present=false, key_status='not_checked', "
      "key_active=false",
      "VERIFY PHASE 2/2 COMPLETE: All local checks done",
      "VERIFY BASELINE SET: file_integrity=true, python=true",
  };
  // At least one more line must follow the listed ones: the final ATTESTATION COMPLETE line, whose
  // time part varies, so only its prefix is checked.
  ASSERT_GE(lines.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
  EXPECT_TRUE(lines.back().starts_with("VERIFY ATTESTATION COMPLETE: level=0, valid=false, checks=0/3, time="));
}

TEST_F(AttestationRun, CountsErrorsAndSkipsWithoutAClient) {
  // Disagreeing sources count as none valid; a fingerprint without a client is an error; the
  // missing build record fails the file and then the module step, in that order.
  ValidationResult v = all_agree();
  // All three sources stay reachable, but a disagreeing status makes valid_sources() count 0.
  v.status = ValidationStatus::SourcesDisagree;
  FullAttestationRequest rq;
  rq.agent_version = "1.0";
  rq.agent_root = "/nonexistent-agent-root";
  rq.key_fingerprint = "ab";
  rq.skip_file_integrity = false;
  // An engaged but empty audit list makes the audit step run, and an empty trail verifies, which
  // gives the one passed check.
  rq.audit_entries = std::vector<AuditEntry>{};
  const FullAttestationResult r = run(rq, context_with(v));
  EXPECT_EQ(r.sources.valid_sources(), 0u);
  EXPECT_EQ(r.sources.validation_status, "SourcesDisagree");
  // A fingerprint is given but the context has no registry client, so the key step cannot run and
  // reports an error status instead of not_checked.
  EXPECT_EQ(r.registry_key_status, "error:no_client");
  // With no client, the build record is never fetched and nothing is cached, so the file step and
  // the module step both fail with this same text, and the file error comes first.
  const std::string no_record = "HTTPS error: No build record available (pre-fetch failed)";
  EXPECT_THAT(r.errors, ElementsAre("File integrity check failed: " + no_record, "Module integrity error: " + no_record,
                                    "Registry key: no_client"));
  // Sources 3 + audit (an empty list passes) 1 + key 1; neither file nor module counted.
  EXPECT_EQ(r.checks_total, 5u);
  EXPECT_EQ(r.checks_passed, 1u);
  ASSERT_TRUE(r.audit_trail);
  EXPECT_FALSE(r.file_integrity || r.module_integrity);
  EXPECT_FALSE(r.valid);
  // Both network steps that need the registry log the same skip reason when no client is present.
  EXPECT_TRUE(logged_line("VERIFY STEP 3/5 COMPLETE: SKIP (no client)"));
  EXPECT_TRUE(logged_line("VERIFY STEP 5/5 COMPLETE: SKIP (no client)"));
  EXPECT_TRUE(logged_line("VERIFY STEP 2/6 COMPLETE: FAILED (" + no_record + ")"));
  EXPECT_THAT(r.diagnostics, HasSubstr("=== REGISTRY KEY ===\n  Status: ✗ ERROR\n    └─ no_client\n\n"));
}

// Writes a three-file agent tree to a temporary directory and builds a build record from that
// tree's own manifest, so a run can check files against a record that matches the disk without any
// registry.
class AttestedAgentTree : public AttestationRun {
 protected:
  void SetUp() override {
    AttestationRun::SetUp();
    // Two Python files under the package and one non-Python file; this count of 3 shows up in the
    // cache fallback line and in the 3/3 results.
    files_ = {{"kavro_engine/__init__.py", "init"}, {"kavro_engine/core.py", "core = 1\n"}, {"README.md", "readme"}};
    const FileManifest m = test::write_tree(root_.path(), files_);
    record_.version = "1.0";
    // The record carries both the manifest hash and the structured per-file digests, under version
    // "1.0" to match the request's agent_version.
    record_.file_manifest_hash = m.manifest_hash;
    record_.file_manifest_json.form = StructuredFileManifest{"1.0", m.files};
  }
  FullAttestationRequest request() const {
    // Only version and root are set: with no fingerprint, audit list or python hashes, the key and
    // audit steps are skipped and python hashes are synthesized from the root.
    FullAttestationRequest rq;
    rq.agent_version = "1.0";
    rq.agent_root = root_.path().string();
    return rq;
  }
  // Puts the build record into the process-wide cache, as a run that fetched it would.
  void seed_cache() {
    // Only build_record is filled in; the reconcile call stores it as the cached record, and the
    // inputs it returns are thrown away.
    PrefetchedInputs fetched;
    fetched.build_record = record_;
    (void)reconcile_with_prefetch_cache(fetched);
  }

  test::TempDir root_;
  std::map<std::string, std::string> files_;
  BuildRecord record_;
};

TEST_F(AttestedAgentTree, CachedRecordChecksFilesAndModulesThenCatchesAModifiedFile) {
  // Logs are cleared after seeding so that the lines checked below come only from the run.
  seed_cache();
  test::LogRecorder::clear();
  // This context has no registry client, so the record can only come from the cache, and the
  // fallback line names its version and file count.
  FullAttestationResult r = run(request(), context_with(all_agree()));
  EXPECT_TRUE(logged_line(
      "VERIFY MANIFEST_CACHE FALLBACK: Using cached build record (version=1.0, 3 files) — registry unreachable"));
  ASSERT_TRUE(r.file_integrity && r.file_integrity->full);
  EXPECT_TRUE(r.file_integrity->full->valid);
  EXPECT_EQ(r.file_integrity->manifest_version, "1.0");
  ASSERT_TRUE(r.module_integrity);
  EXPECT_TRUE(r.module_integrity->valid);
  ASSERT_TRUE(r.python_integrity);  // synthesized from the agent root, reported but not counted
  // Three of the four counted checks are the sources; python integrity adds none.
  EXPECT_EQ(r.checks_total, 4u);
  EXPECT_EQ(r.checks_passed, 4u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.valid);
  EXPECT_THAT(r.diagnostics, HasSubstr("=== FILE INTEGRITY ===\n  Registry: reachable (manifest v1.0)\n"
                                       "  Full check: ✓ OK (3/3 files passed)\n"));
  EXPECT_THAT(r.diagnostics, HasSubstr("=== MODULE INTEGRITY (Unified) ===\n  Manifest: 3 files (v1.0)\n"));
  EXPECT_THAT(r.diagnostics, HasSubstr("  Hashes source: synthesized from agent_root\n"));
  EXPECT_TRUE(logged_line("VERIFY STEP 2/6 COMPLETE: OK (full=3/3)"));
  EXPECT_TRUE(logged_line("VERIFY BASELINE SET: file_integrity=true, python=true"));

  // Changing the non-Python README after a passing run makes the module step record it as a
  // registry mismatch found on disk, and one check drops from 4 to 3 passed. Because the first
  // run's baseline had file integrity passing, the run logs a degradation.
  test::write_text(root_.path() / "README.md", "changed");
  test::LogRecorder::clear();
  r = run(request(), context_with(all_agree()));
  ASSERT_TRUE(r.module_integrity);
  ASSERT_EQ(r.module_integrity->registry_mismatch.count("README.md"), 1u);
  EXPECT_EQ(r.module_integrity->registry_mismatch.at("README.md").source, "disk");
  EXPECT_THAT(r.errors, ElementsAre("Module integrity: 1 registry mismatches"));
  EXPECT_EQ(r.checks_passed, 3u);
  EXPECT_FALSE(r.valid);
  EXPECT_TRUE(logged_line(
      "VERIFY DEGRADATION DETECTED: file_integrity was PASSING at startup, now FAILING — agent Python files may "
      "have been modified"));
  // The passing baseline is kept: the failing run logs no new baseline line with
  // file_integrity=false.
  EXPECT_FALSE(logged_line("VERIFY BASELINE SET: file_integrity=false, python=true"));
}

TEST_F(AttestedAgentTree, UnexpectedPythonFileAndPartialAndSpotForms) {
  seed_cache();
  // An extra .py file that the record does not list counts as unexpected, so the step fails even
  // though all 3 listed files pass.
  test::write_text(root_.path() / "kavro_engine" / "extra.py", "x");
  FullAttestationRequest rq = request();
  // With spot_check_count set, the file result carries a spot form that covers two files.
  rq.spot_check_count = 2;
  FullAttestationResult r = run(rq, context_with(all_agree()));
  ASSERT_TRUE(r.file_integrity);
  ASSERT_TRUE(r.file_integrity->spot);
  EXPECT_EQ(r.file_integrity->spot->files_checked, 2u);
  EXPECT_TRUE(logged_line("VERIFY STEP 2/6 COMPLETE: FAILED (passed=3/3, unexpected=1)"));
  // An invalid file result adds no error of its own.
  for (const auto& e : r.errors) EXPECT_THAT(e, ::testing::Not(HasSubstr("File integrity")));

  // With partial_file_check also set, the result has a full form marked partial and no spot form.
  rq.partial_file_check = true;
  r = run(rq, context_with(all_agree()));
  ASSERT_TRUE(r.file_integrity && r.file_integrity->full);
  EXPECT_FALSE(r.file_integrity->spot);
  EXPECT_TRUE(r.file_integrity->full->partial_check);
}

// A build record from the registry may list paths that climb out of the agent root or are
// absolute; they are never opened, so a file outside the root never passes for them.
TEST_F(AttestedAgentTree, RegistryPathsOutsideTheRootAreNeverOpened) {
  test::TempDir outside;
  test::write_text(outside.path() / "secret.py", "secret");
  // The relative path from the root to the outside file starts with "..", so it climbs out of the
  // agent root.
  const std::string escaped = fs::relative(outside.path() / "secret.py", root_.path()).string();
  ASSERT_TRUE(escaped.starts_with(".."));
  FileDigestMap files = std::get<StructuredFileManifest>(record_.file_manifest_json.form).files;
  // Both added entries carry the correct digest of the outside file's content, so only the refusal
  // to open them keeps them from passing.
  files[escaped] = sha256_hex(std::string("secret"));
  files[(outside.path() / "secret.py").string()] = sha256_hex(std::string("secret"));
  record_.file_manifest_json.form = StructuredFileManifest{"1.0", files};
  // The manifest hash is recomputed over the new digest map so the record stays self-consistent,
  // and the only cause of failure is the paths.
  record_.file_manifest_hash = test::manifest_hash_of(files);
  seed_cache();
  const FullAttestationResult r = run(request(), context_with(all_agree()));
  ASSERT_TRUE(r.file_integrity && r.file_integrity->full);
  const auto& per_file = r.file_integrity->full->per_file_results;
  // Both paths are reported as unreadable rather than read and matched.
  EXPECT_EQ(per_file.at(escaped), "unreadable");
  EXPECT_EQ(per_file.at((outside.path() / "secret.py").string()), "unreadable");
  EXPECT_FALSE(r.file_integrity->full->valid);
  ASSERT_TRUE(r.module_integrity);
  // The module step's list of verified files must not include either escaping path.
  for (const auto& p : r.module_integrity->filesystem_verified) EXPECT_FALSE(p.ends_with("secret.py")) << p;
}

// Waits an hour on a timer on the coroutine's own executor, so the source step never finishes
// within any limit used here; the wait gives up the thread instead of blocking it.
asio::awaitable<ValidationResult> never_answers(const ConsensusValidator&) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
  co_return ValidationResult{};
}

TEST_F(AttestationRun, OwnLimitGivesTheTimeoutResultAndLeavesTheBaseline) {
  auto ctx = std::make_shared<AttestationContext>();
  ctx->validate = never_answers;
  auto strand = asio::make_strand(rt_.context());
  AttestationLimits limits;
  // The limit is reported in whole seconds, so 300 ms shows as "0s" in every message below.
  limits.run_limit = 300ms;
  auto fut = asio::co_spawn(
      strand, run_attestation_with_timeout(std::make_shared<FullAttestationRequest>(), ctx, limits),
      asio::use_future);
  // The future is ready long before the hour is up, which shows that the limit cut the run off.
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  const FullAttestationResult r = fut.get();
  // Every part of the result carries a timeout marker instead of being left at its default: key
  // status, validation status, HTTPS error, errors and diagnostics.
  EXPECT_EQ(r.registry_key_status, "timeout");
  EXPECT_EQ(r.sources.validation_status, "Timeout");
  EXPECT_EQ(r.sources.https_error, "timeout");
  EXPECT_EQ(r.sources.valid_sources(), 0u);
  EXPECT_TRUE(r.level_pending);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.diagnostics, "Attestation timed out after 0s");
  EXPECT_THAT(r.errors, ElementsAre("Timeout after 0s"));
  EXPECT_TRUE(logged_line("Attestation timed out after 0s"));
  // Phase 1 never reaches its completion line.
  EXPECT_FALSE(logged_line("VERIFY PHASE 1/2 COMPLETE: All network fetches done"));
  // run_timeout_result builds the same result straight from a duration; with 15 s the seconds are
  // printed as given.
  EXPECT_EQ(run_timeout_result(15s).diagnostics, "Attestation timed out after 15s");
}

// The validation holds the only thread of the runtime past the run's limit and then answers:
// the run may reach its end before the waiting coroutine gets to see the limit pass, and that
// end, produced after the limit, is still the time-out.
asio::awaitable<ValidationResult> answer_after_holding_the_thread(std::chrono::milliseconds hold) {
  // sleep_for blocks the thread itself, unlike a timer wait, so nothing else on a one-thread
  // runtime can run until it returns, including whatever watches the limit.
  std::this_thread::sleep_for(hold);
  co_return all_agree();
}

TEST_F(AttestationRun, RunEndingAfterItsLimitIsTheTimeoutEvenWhenSeenFirst) {
  auto ctx = std::make_shared<AttestationContext>();
  ctx->validate = [](const ConsensusValidator&) { return answer_after_holding_the_thread(300ms); };
  // A one-thread runtime without a strand, with the thread held 300 ms against a 200 ms limit.
  Runtime one(1);
  AttestationLimits limits;
  limits.run_limit = 200ms;
  auto fut = asio::co_spawn(one.context(),
                            run_attestation_with_timeout(std::make_shared<FullAttestationRequest>(), ctx, limits),
                            asio::use_future);
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  const FullAttestationResult r = fut.get();
  // The validation answered with all_agree, yet the result is still the timeout one because the
  // run ended after its limit.
  EXPECT_EQ(r.registry_key_status, "timeout");
  EXPECT_EQ(r.sources.validation_status, "Timeout");
  EXPECT_TRUE(logged_line("Attestation timed out after 0s"));
}

// ---- the network phase against loopback registries ---------------------------------------------

// A source validation that asks `url` itself, so the server there sees this step under way.
asio::awaitable<ValidationResult> validation_seen_at(std::string url) {
  // A client with a 5 s timeout; if it cannot be created, the step reports every source
  // unreachable.
  auto client = https::HttpClient::create(https::registry_client_options(5s));
  if (!client) co_return none_reachable();
  const https::Outcome r = co_await client->get(std::move(url));
  // Only a 200 answer counts as all sources agreeing; a transport error or any other status gives
  // none reachable.
  co_return r && r->status == 200 ? all_agree() : none_reachable();
}

class NetworkPhase : public AttestationRun {
 protected:
  // Starts the loopback registry servers before each test; if they fail to start, the test is
  // aborted with their error text.
  void SetUp() override {
    AttestationRun::SetUp();
    std::string err;
    ASSERT_TRUE(servers_.start(err)) << err;
  }
  std::shared_ptr<AttestationContext> context(ValidationResult v) {
    auto ctx = context_with(std::move(v));
    // The primary and fallback URLs come from network_settings(); these tests expect the requests
    // to reach servers_.
    const auto net = https::network_settings();
    auto c = new_fallback_registry_client(net.registry_url, net.registry_fallback_urls(), 5s);
    EXPECT_TRUE(c);
    if (c) ctx->registry.emplace(std::move(c).value());
    return ctx;
  }
  // `after_requests`: the answer is held until the server has seen that many requests in all.
  static std::string answer(int status, const std::string& body, int after_requests = 0) {
    // Builds a one-element JSON array of scripted responses, with the body escaped by json_str.
    return "[{\"status\": " + std::to_string(status) + ", \"body\": " + test::json_str(body) +
           ", \"after_requests\": " + std::to_string(after_requests) + "}]";
  }

  test::RegistryServers servers_;
};

TEST_F(NetworkPhase, FetchesEverythingTogetherAndFallsBackToTheCacheLater) {
  const std::string build = "/v1/builds/3.7.0?project=kavro-agent";
  const std::string key = "/v1/verify/key/fp1";
  const std::string validation = "/validation-under-way";
  // The primary answers none of the three steps' requests before all three have reached it:
  // steps taken in turn would leave the first one waiting out its 5 s time-out and failing.
  servers_.primary->script("{\"routes\": {" + test::json_str(build) + ": " +
                           answer(200, test::kBuildRecordJson, 3) + ", " + test::json_str(key) + ": " +
                           answer(200, R"({"found":true,"status":"KEY_REVOKED","status_code":1})", 3) + ", " +
                           test::json_str(validation) + ": " + answer(200, "{}", 3) + "}}");
  FullAttestationRequest rq;
  rq.agent_version = "3.7.0";
  rq.key_fingerprint = "fp1";
  auto ctx = context(all_agree());
  // The source step now requests the third scripted route on the primary, so it is one of the
  // three requests the server waits for.
  ctx->validate = [url = servers_.primary->url(validation)](const ConsensusValidator&) { return validation_seen_at(url); };
  // Only the prefetch phase runs here, not a whole attestation.
  auto fut = asio::co_spawn(asio::make_strand(rt_.context()),
                            prefetch_attestation_inputs(ctx, "kavro-agent", rq.agent_version, rq.key_fingerprint),
                            asio::use_future);
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  const PrefetchedInputs in = fut.get();
  // Exactly three requests reach the primary, one per step, since all three were in flight
  // together and each was answered once.
  EXPECT_EQ(servers_.primary->requests().size(), 3u);
  ASSERT_TRUE(in.build_record);
  EXPECT_EQ(in.build_record->build_id, "b-1");
  // A KEY_REVOKED answer is reported as the status "revoked".
  EXPECT_EQ(in.registry_key_status, "revoked");
  EXPECT_EQ(in.source_validation.status, ValidationStatus::AllSourcesAgree);
  const auto lines = unified_lines();
  ASSERT_GE(lines.size(), 3u);
  // The three start lines come first, in step order, before any completion line.
  EXPECT_EQ(lines[0], "VERIFY STEP 3/5 STARTING: Agent build record fetch (project=kavro-agent)");
  EXPECT_EQ(lines[1], "VERIFY STEP 4/5 STARTING: Source validation (DNS US + EU + HTTPS)");
  EXPECT_EQ(lines[2], "VERIFY STEP 5/5 STARTING: Registry key verification");
  EXPECT_TRUE(logged_line("VERIFY STEP 3/5 COMPLETE: OK (1 files)"));
  EXPECT_TRUE(logged_line("VERIFY STEP 5/5 COMPLETE: revoked"));
  EXPECT_TRUE(logged_line("VERIFY STEP 4/5 COMPLETE: 3/3 sources reachable"));

  // A whole run: the record goes into the cache, the revoked key is an error.
  FullAttestationResult r = run(rq, context(all_agree()));
  EXPECT_EQ(r.registry_key_status, "revoked");
  EXPECT_EQ(r.errors.back(), "Registry key: REVOKED");

  // Registry down everywhere: the cached record stands in.
  servers_.primary->script(R"({"default": {"status": 500}})");
  servers_.us->script(R"({"default": {"status": 500}})");
  servers_.eu->script(R"({"default": {"status": 500}})");
  test::LogRecorder::clear();
  r = run(rq, context(all_agree()));
  // The fetch error names the build path, and the record that the previous whole run put into the
  // process-wide cache (3.7.0, one file) stands in for it.
  EXPECT_TRUE(logged_line("VERIFY STEP 3/5 COMPLETE: FAILED (HTTPS error: All registry endpoints failed for build/3.7.0)"));
  EXPECT_TRUE(logged_line(
      "VERIFY MANIFEST_CACHE FALLBACK: Using cached build record (version=3.7.0, 1 files) — registry unreachable"));
  // The key status has no cache to fall back on, so it becomes an error carrying the fetch
  // failure.
  EXPECT_THAT(r.registry_key_status, ::testing::StartsWith("error:HTTPS error: All registry endpoints failed"));
  ASSERT_TRUE(r.module_integrity);
  EXPECT_EQ(r.module_integrity->manifest_version, "3.7.0");
}

TEST_F(NetworkPhase, NotFoundOnTheKeyIsAnErrorStatus) {
  servers_.primary->script(R"({"routes": {"/v1/verify/key/fp2": [{"status": 404}]}})");
  auto fut = asio::co_spawn(asio::make_strand(rt_.context()),
                            prefetch_attestation_inputs(context(all_agree()), "kavro-agent", std::nullopt, "fp2"),
                            asio::use_future);
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  const PrefetchedInputs in = fut.get();
  // A 404 on the key becomes an error status that names the full URL on the primary.
  EXPECT_EQ(in.registry_key_status,
            "error:Registry resource not found: " + servers_.primary->url("/v1/verify/key/fp2"));
  // No agent_version was passed, so no build record is fetched.
  EXPECT_FALSE(in.build_record);
  // The not-found answer is not retried on the US fallback server.
  EXPECT_TRUE(servers_.us->requests().empty());
}

}  // namespace
}  // namespace kavro::core
