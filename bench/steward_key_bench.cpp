// Steward-key discovery costs: the TXT parser on a batch of records, and a whole validation run
// against loopback servers that each delay their answer by the same fixed time. Every source is
// asked at once, so a run should take about one delay (the slowest source), not the sum of the
// delays ("sum_of_delays_ms"); the goal is at most the slowest source plus 20%.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "doh_test_server.hpp"
#include "kavro/common/base64.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/dns/steward_record.hpp"
#include "kavro/core/https/testing.hpp"
#include "kavro/core/validation/steward_key_validation.hpp"
#include "test_servers.hpp"

namespace {

using namespace std::chrono_literals;
namespace core = kavro::core;
namespace test = kavro::test;

// Builds, once per process, two DoH servers, two DNS-JSON servers and one steward HTTPS server on
// loopback, then points the library's network settings at them. Every server answers for the same
// key after kDelayMs. The parse benchmark times parse_steward_txt_record over 1000 generated
// records. Each validation benchmark runs validate_steward_key on two threads, using either a new
// io_context per run or one context kept alive by a work guard. A run whose result is not
// AllSourcesAgree is skipped with a report of each source's error.
constexpr int kDelayMs = 200;
constexpr int kDelayedSources = 7;  // 2 zones x 3 approaches, and the HTTPS endpoint

// Builds a distinct record for each i, with key bytes equal to i truncated to 8 bits. For example,
// i = 3 gives rev=3 and ts=1700000003, and because 3 % 3 == 0 it also appends a tab-separated
// "note=x\tother=y", so every third record takes the parser through a tab and unknown fields.
std::string record_text(int i) {
  std::vector<std::uint8_t> key(32, static_cast<std::uint8_t>(i));
  std::vector<std::uint8_t> pqc(64, static_cast<std::uint8_t>(i));
  return "v=kavro2 key=ed25519:" + kavro::base64_encode(key) + " pqc_fp=sha256:" + core::sha256_hex(pqc) +
         " rev=" + std::to_string(i) + " ts=" + std::to_string(1700000000 + i) + (i % 3 == 0 ? " note=x\tother=y" : "");
}

void BM_ParseStewardTxtRecords(benchmark::State& state) {
  std::vector<std::string> batch;
  // The batch is built before the timed loop, so only parsing is measured.
  for (int i = 0; i < 1000; ++i) batch.push_back(record_text(i));
  for (auto _ : state) {
    for (const auto& text : batch) benchmark::DoNotOptimize(core::parse_steward_txt_record(text));
  }
  // Each iteration parses the whole batch, so items per second counts records: iterations × 1000.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_ParseStewardTxtRecords);

// Loopback servers started once per process, every answer delayed by kDelayMs.
struct Loopback {
  std::unique_ptr<test::TestPki> pki;
  std::unique_ptr<test::DohTestServer> doh1, doh2;
  std::unique_ptr<test::HttpsTestServer> google, cloudflare, steward;
  std::unique_ptr<core::https::testing::ScopedNetworkSettings> net;
  // Every start call writes here on failure. A later failure may overwrite an earlier message, and
  // the first failure is not kept.
  std::string error;

  Loopback() {
    pki = test::TestPki::create(error);
    // An early return leaves net null, and the benchmarks treat a null net as the signal that
    // setup failed.
    if (!pki) return;
    doh1 = test::DohTestServer::start(*pki, test::Leaf::Trusted, error, "127.0.0.1");
    doh2 = test::DohTestServer::start(*pki, test::Leaf::Trusted, error, "127.0.0.2");
    google = test::HttpsTestServer::start(*pki, test::Leaf::Trusted, error, "127.0.0.1");
    cloudflare = test::HttpsTestServer::start(*pki, test::Leaf::Trusted, error, "127.0.0.2");
    steward = test::HttpsTestServer::start(*pki, test::Leaf::Trusted, error);
    // All five servers are started before this check, so a failed start is caught here rather than
    // right after the call.
    if (!doh1 || !doh2 || !google || !cloudflare || !steward) return;
    const std::vector<std::uint8_t> ed(32, 0x11), pqc(1952, 0x22);
    // rev=7 and ts=1 are the same revision and timestamp that the HTTPS body below reports, so
    // every source describes the same key.
    const std::string txt = "v=kavro2 key=ed25519:" + kavro::base64_encode(ed) + " pqc_fp=sha256:" + core::sha256_hex(pqc) +
                            " rev=7 ts=1";
    nlohmann::json names;
    // Both DoH servers serve both zones, each answer delayed by kDelayMs.
    for (const char* zone : {"_kavro-verify.us.test", "_kavro-verify.eu.test"})
      names[zone] = {{"delay_ms", kDelayMs}, {"records", {{{"type", "TXT"}, {"strings", {txt}}}}}};
    doh1->script(nlohmann::json({{"names", names}}).dump());
    doh2->script(nlohmann::json({{"names", names}}).dump());
    // A DNS-JSON answer carries the TXT data wrapped in double quotes, as this body does.
    const std::string json_body =
        nlohmann::json({{"Status", 0}, {"Answer", {{{"data", "\"" + txt + "\""}}}}}).dump();
    const std::string delayed = nlohmann::json({{"routes", nlohmann::json::object()},
                                                {"default", {{"status", 200}, {"delay_ms", kDelayMs}, {"body", json_body}}}})
                                    .dump();
    google->script(delayed);
    cloudflare->script(delayed);
    nlohmann::json body = {{"classical", {{"algorithm", "Ed25519"}, {"key", kavro::base64_encode(ed)}, {"key_id", "c"}}},
                           {"pqc", {{"algorithm", "ML-DSA-65"}, {"key", kavro::base64_encode(pqc)}, {"key_id", "p"},
                                    {"fingerprint", core::sha256_hex(pqc)}}},
                           {"signature_mode", "hybrid"}, {"revision", 7}, {"timestamp", 1}};
    // Only /v1/steward-key is scripted on the steward server.
    steward->script(nlohmann::json({{"routes", {{"/v1/steward-key", {{{"status", 200}, {"delay_ms", kDelayMs}, {"body", body.dump()}}}}}}})
                        .dump());
    // The run starts from the built-in settings and overrides only the resolver URLs, the DoH
    // addresses and the DoH host.
    core::https::NetworkSettings s = core::https::built_in_network_settings();
    s.dns_json_google_url = google->url("/resolve");
    s.dns_json_cloudflare_url = cloudflare->url("/dns-query");
    s.doh_addresses = {{"127.0.0.1", static_cast<std::uint16_t>(doh1->port())},
                       {"127.0.0.2", static_cast<std::uint16_t>(doh2->port())}};
    s.doh_host = "doh.test";
    // This assignment comes last, so a non-null net means every earlier step succeeded. The scoped
    // object keeps these settings and the test root installed for the life of the static Loopback.
    net = std::make_unique<core::https::testing::ScopedNetworkSettings>(s, pki->root_pem());
  }

  core::ConsensusValidator validator() const {
    core::ConsensusValidator v;
    v.dns_us_host = "us.test";
    v.dns_eu_host = "eu.test";
    v.https_endpoint = steward->url();
    // Five seconds is far above the 200 ms delay, so a timeout would show up as a disagreement
    // rather than a slow run.
    v.timeout = 5s;
    return v;
  }
};

Loopback& loopback() {
  // A function-local static is built on the first call and shared by both validation benchmarks.
  // The parse benchmark never calls this function, so it never starts the servers.
  static Loopback l;
  return l;
}

// Why a run did not end with every source agreeing: the status and each source's failure.
std::string disagreement(const core::ValidationResult& r) {
  std::string out = "sources did not agree (status " + std::to_string(static_cast<int>(r.status)) + ")";
  // Only sources that actually report an error are appended.
  const auto add = [&out](const char* source, const std::optional<std::string>& error) {
    if (error) out += std::string("; ") + source + ": " + *error;
  };
  add("US DNS", r.dns_us_error);
  add("EU DNS", r.dns_eu_error);
  add("HTTPS", r.https_error);
  return out;
}

void report(benchmark::State& state) {
  // 7 × 200 = 1400 ms is the time a sequential run would take, and 200 ms is the one-delay target
  // that the measured time is compared against.
  state.counters["sum_of_delays_ms"] = kDelayedSources * kDelayMs;
  state.counters["slowest_source_ms"] = kDelayMs;
}

// Cold: a fresh io_context per run, drained afterwards (every request and task has ended).
void BM_ValidateStewardKeyCold(benchmark::State& state) {
  Loopback& l = loopback();
  if (!l.net) {
    state.SkipWithError(l.error.c_str());
    return;
  }
  const core::ConsensusValidator v = l.validator();
  for (auto _ : state) {
    asio::io_context ctx;
    // Timing starts before co_spawn and stops inside the coroutine (done), so thread start-up,
    // draining and joins after the result are not counted.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point done;
    auto fut = asio::co_spawn(
        ctx,
        [&v, &done]() -> asio::awaitable<core::ValidationResult> {
          auto r = co_await core::validate_steward_key(v);
          done = std::chrono::steady_clock::now();
          co_return r;
        },
        asio::use_future);
    std::vector<std::thread> threads;
    // ctx.run returns only when no work is left, so the joins wait for every request and task to
    // finish before the next iteration.
    for (int i = 0; i < 2; ++i) threads.emplace_back([&ctx] { ctx.run(); });
    for (auto& t : threads) t.join();
    // get() comes after the joins, because the future is already set by then.
    const core::ValidationResult r = fut.get();
    if (r.status != core::ValidationStatus::AllSourcesAgree) state.SkipWithError(disagreement(r).c_str());
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
  report(state);
}
// A fixed 10 iterations keeps the run short, since each iteration takes about one 200 ms delay.
BENCHMARK(BM_ValidateStewardKeyCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Warm: one long-lived io_context, as a handle's runtime is.
void BM_ValidateStewardKeyWarm(benchmark::State& state) {
  Loopback& l = loopback();
  if (!l.net) {
    state.SkipWithError(l.error.c_str());
    return;
  }
  const core::ConsensusValidator v = l.validator();
  asio::io_context ctx;
  // The guard stops ctx.run from returning while the context sits idle between iterations.
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // get() blocks this thread while the two worker threads run the validation.
    const core::ValidationResult r = asio::co_spawn(ctx, core::validate_steward_key(v), asio::use_future).get();
    // Unlike the cold run, this time includes handing the result back through the future.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (r.status != core::ValidationStatus::AllSourcesAgree) state.SkipWithError(disagreement(r).c_str());
  }
  // Let the last run's stragglers end before the context goes.
  guard.reset();
  // The threads return from run only once the guard is released and all outstanding work has
  // ended.
  for (auto& t : threads) t.join();
  report(state);
}
BENCHMARK(BM_ValidateStewardKeyWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
