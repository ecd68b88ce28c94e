// The full attestation:
// - against loopback services that each answer after a fixed delay (build record and key status
//   from the registry, the steward-key validation), next to the slowest single service alone
//   (goal: at most the slowest plus 25%, as the network work overlaps);
// - the local phase alone on an agent tree of 2,000 files (registry unreachable, build record
//   from the process-wide cache).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <string>

#include "kavro/core/digest.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/https/testing.hpp"
#include "kavro/core/runtime.hpp"
#include "kavro/core/unified/attestation_run.hpp"
#include "kavro/common/log.hpp"
#include "test_servers.hpp"

namespace {

using namespace std::chrono_literals;
namespace core = kavro::core;

// Sets the scripted delay of both registry routes and the validator's timer, so each of the three
// network steps takes 300 ms; it is also reported as a counter.
constexpr int kDelayMs = 300;

// Wraps s in double quotes and puts a backslash before each quote and backslash, so a JSON body
// can be embedded as a string in the server script; for example {"a":1} becomes "{\"a\":1}".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Waits on a timer bound to the coroutine's own executor, so the delay holds no thread, then
// returns agreement with all three sources reachable; with 0 ms the timer expires at once.
asio::awaitable<core::ValidationResult> delayed_agreement(std::chrono::milliseconds delay) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
  core::ValidationResult v;
  v.status = core::ValidationStatus::AllSourcesAgree;
  v.dns_us_reachable = v.dns_eu_reachable = v.https_reachable = true;
  co_return v;
}

// Built once by rig(): the test PKI, the loopback registry scripted with delayed answers, a
// network-settings seam trusting the test root, and a Runtime constructed with 2, whose context
// runs every attestation.
struct Rig {
  std::unique_ptr<kavro::test::TestPki> pki;
  std::unique_ptr<kavro::test::HttpsTestServer> registry;
  std::unique_ptr<core::https::testing::ScopedNetworkSettings> seam;
  core::Runtime rt{2};

  Rig() {
    // Removes the proxy variables before any client exists, so a proxy set in the environment is
    // not picked up for the loopback requests.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
    std::string err;
    pki = kavro::test::TestPki::create(err);
    // A failure here throws out of the first benchmark that calls rig().
    if (!pki) throw std::runtime_error(err);
    registry = kavro::test::HttpsTestServer::start(*pki, kavro::test::Leaf::Trusted, err);
    if (!registry) throw std::runtime_error(err);
    const std::string build =
        R"({"build_id":"b-1","version":"3.7.0","build_hash":"bh","file_manifest_hash":"fh","file_manifest_count":1,)"
        R"("file_manifest_json":{"version":"3.7.0","files":{"a.py":"00"}}})";
    const std::string key = R"({"found":true,"status":"KEY_ACTIVE","status_code":1})";
    const std::string delay = std::to_string(kDelayMs);
    // Each route answers once with status 200 after kDelayMs; the build path matches agent_version
    // "3.7.0" and the key path matches fingerprint "fp", the values the delayed-services benchmark
    // requests.
    registry->script("{\"routes\": {\"/v1/builds/3.7.0?project=kavro-agent\": [{\"status\": 200, \"delay_ms\": " +
                     delay + ", \"body\": " + quoted(build) + "}], \"/v1/verify/key/fp\": [{\"status\": 200, " +
                     "\"delay_ms\": " + delay + ", \"body\": " + quoted(key) + "}]}}");
    // Created last because it needs the PKI's root PEM; clients created after this point trust the
    // test server's leaf for the Rig's lifetime.
    seam = std::make_unique<core::https::testing::ScopedNetworkSettings>(core::https::built_in_network_settings(),
                                                                          pki->root_pem());
  }

  std::shared_ptr<core::AttestationContext> context(bool with_registry) const {
    auto ctx = std::make_shared<core::AttestationContext>();
    ctx->validate = [](const core::ConsensusValidator&) {
      return delayed_agreement(std::chrono::milliseconds(kDelayMs));
    };
    if (with_registry) {
      // Primary is the test server, with no fallback URLs and a 5 s timeout.
      auto c = core::new_fallback_registry_client(registry->url(), {}, 5s);
      if (!c) throw std::runtime_error("registry client");
      ctx->registry.emplace(std::move(c).value());
    }
    return ctx;
  }

  // Spawns run_attestation on a fresh strand of the runtime's context and blocks the caller on the
  // future, so each call returns only when the whole attestation ends; an exception in the
  // coroutine is rethrown by get().
  core::FullAttestationResult attest(std::shared_ptr<const core::FullAttestationRequest> rq,
                                     std::shared_ptr<const core::AttestationContext> ctx) {
    return asio::co_spawn(asio::make_strand(rt.context()), core::run_attestation(std::move(rq), std::move(ctx)),
                          asio::use_future)
        .get();
  }
};

// Function-local static: the server and PKI start on first use, outside any timed loop, and all
// three benchmarks share them.
Rig& rig() {
  static Rig r;
  return r;
}

// Quiet logging: the benchmarks time the work, not the terminal.
void quiet() {
  // The static initializer runs once even across threads, so later calls do nothing.
  static const bool once = [] {
    kavro::log::SubscriberConfig cfg;
    cfg.filter = "error";
    cfg.to_stderr = true;
    return kavro::log::install_subscriber(cfg);
  }();
  (void)once;
}

void BM_FullAttestationDelayedServices(benchmark::State& state) {
  quiet();
  Rig& r = rig();
  auto rq = std::make_shared<core::FullAttestationRequest>();
  rq->agent_version = "3.7.0";
  rq->key_fingerprint = "fp";
  auto ctx = r.context(true);
  for (auto _ : state) {
    auto result = r.attest(rq, ctx);
    // "active" shows the delayed key-status request was answered; any other value ends the
    // benchmark, with that value as the message.
    if (result.registry_key_status != "active") return state.SkipWithError(result.registry_key_status.c_str());
  }
  state.counters["service_delay_ms"] = kDelayMs;
}
// A fixed count of 8, since each iteration takes at least kDelayMs.
BENCHMARK(BM_FullAttestationDelayedServices)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// The slowest single service: one build-record lookup with the same delay.
void BM_SlowestSingleService(benchmark::State& state) {
  quiet();
  Rig& r = rig();
  // One client, created outside the loop, serves every iteration.
  auto c = core::new_fallback_registry_client(r.registry->url(), {}, 5s);
  for (auto _ : state) {
    // Spawned straight on the runtime's context without a strand; the benchmark thread waits on
    // the future.
    auto rec = asio::co_spawn(r.rt.context(), c->get_build_by_version_with_fallback("kavro-agent", "3.7.0"),
                              asio::use_future)
                   .get();
    if (!rec) return state.SkipWithError("lookup failed");
  }
}
BENCHMARK(BM_SlowestSingleService)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_LocalPhase2000Files(benchmark::State& state) {
  quiet();
  Rig& r = rig();
  // The pid in the name keeps runs apart; removing it first clears what an earlier run left
  // behind.
  const auto root = std::filesystem::temp_directory_path() / ("kavro-bench-agent-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  core::FileDigestMap files;
  std::string concatenated;
  for (int i = 0; i < 2000; ++i) {
    // Puts 100 files in each directory, for 20 directories in all; for example i = 250 gives
    // kavro_engine/m2/f250.py.
    const std::string rel = "kavro_engine/m" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".py";
    const std::string content = "value = " + std::to_string(i) + "\n" + std::string(2000, 'x') + "\n";
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << content;
    files[rel] = core::sha256_hex(content);
  }
  // Concatenates the hex digests in the map's iteration order and hashes the result into the
  // record's file_manifest_hash.
  for (const auto& [p, d] : files) concatenated += d;
  core::PrefetchedInputs fetched;
  fetched.build_record.emplace();
  fetched.build_record->version = "3.7.0";
  fetched.build_record->file_manifest_hash = core::sha256_hex(concatenated);
  fetched.build_record->file_manifest_json.form = core::StructuredFileManifest{"3.7.0", files};
  // Clears the process-wide cache and then seeds it with this record; the context has no registry,
  // so the build record can only come from the cache.
  core::testing::reset_prefetch_cache();
  (void)core::reconcile_with_prefetch_cache(fetched);

  auto rq = std::make_shared<core::FullAttestationRequest>();
  rq->agent_version = "3.7.0";
  rq->agent_root = root.string();
  auto ctx = std::make_shared<core::AttestationContext>();
  // A zero-delay validator, so only the local phase adds to the time.
  ctx->validate = [](const core::ConsensusValidator&) { return delayed_agreement(0ms); };
  for (auto _ : state) {
    auto result = r.attest(rq, ctx);
    if (!result.module_integrity || !result.module_integrity->valid) return state.SkipWithError("module check failed");
  }
  // Resets the cache again so the seeded record does not outlive this benchmark.
  std::filesystem::remove_all(root);
  core::testing::reset_prefetch_cache();
  state.counters["files"] = 2000;
}
BENCHMARK(BM_LocalPhase2000Files)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
