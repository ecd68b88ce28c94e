// Registry lookups against a loopback TLS server (the tests' Python server, P-256 certificates):
// - a build-record lookup on a warm connection against the same GET made with a bare libcurl
//   easy handle in the same run (goal: at most 1.2x, decoding included, with the machine idle
//   and busy). Both run on the benchmark's own thread: the lookups one after another in a
//   coroutine on an io_context that thread runs, as curl_easy_perform drives its transfer on
//   the caller's thread. Compare them with --benchmark_repetitions=10
//   --benchmark_enable_random_interleaving=true: the test server's own latency drifts more
//   between runs than the gap being measured. BM_BuildLookupWarmSpawnEach is the same lookup
//   with a spawn and a run of the io_context around each one;
// - a lookup whose primary and US fallback refuse connections against one direct lookup (the
//   chain should add only the two refused connects);
// - the engine's own GET, and the same GET with the record decoded: they split the lookup's
//   cost between the engine, the decode and the registry layer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/https/testing.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/core/registry/build_record.hpp"
#include "kavro/core/registry/fallback_registry_client.hpp"
#include "kavro/core/runtime.hpp"
#include "test_servers.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBuild =
    R"({"build_id":"b-1","version":"3.7.0","build_hash":"bh","file_manifest_hash":"fh","file_manifest_count":2,)"
    R"("file_manifest_json":{"version":"3.7.0","files":{"a.py":"00","b.py":"11"}}})";

struct Rig {
  std::unique_ptr<kavro::test::TestPki> pki;
  std::unique_ptr<kavro::test::HttpsTestServer> server;
  std::unique_ptr<kavro::core::https::testing::ScopedNetworkSettings> seam;
  kavro::core::Runtime rt{1};

  Rig() {
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    ::unsetenv("ALL_PROXY");
    ::unsetenv("all_proxy");
    std::string err;
    pki = kavro::test::TestPki::create(err);
    if (!pki) throw std::runtime_error(err);
    server = kavro::test::HttpsTestServer::start(*pki, kavro::test::Leaf::Trusted, err);
    if (!server) throw std::runtime_error(err);
    std::string body;
    for (char c : std::string(kBuild)) {
      if (c == '"' || c == '\\') body += '\\';
      body += c;
    }
    server->script(R"({"routes": {"/v1/builds/3.7.0?project=kavro-agent": [{"status": 200, "body": ")" + body + "\"}]}}");
    seam = std::make_unique<kavro::core::https::testing::ScopedNetworkSettings>(
        kavro::core::https::built_in_network_settings(), pki->root_pem());
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(rt.context(), std::move(aw), asio::use_future).get();
  }
};

// Runs `aw` to its end on the calling thread, as a host driving its own io_context does: the
// measured time is the operation's own, without a hand-off to a worker thread and back.
template <class T>
T run_here(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// Runs `once` for every iteration inside one coroutine on `io`, which the calling thread runs
// throughout, as a host that keeps its io_context running does: each lookup is measured alone,
// without a spawn and a start of the context around it. `once` yields false on failure.
template <class F>
void loop_here(asio::io_context& io, benchmark::State& state, F once) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          if (!co_await once()) {
            state.SkipWithError("request failed");
            break;
          }
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
}

// The benchmark thread's context switches per iteration: "sleeps" (it waited) and "preempted".
// Under load every sleep costs a wait for a CPU on waking, so they tell loaded figures apart.
class Switches {
 public:
  Switches() { start_ = now(); }
  void report(benchmark::State& state) const {
    const rusage end = now();
    state.counters["sleeps"] =
        benchmark::Counter(static_cast<double>(end.ru_nvcsw - start_.ru_nvcsw), benchmark::Counter::kAvgIterations);
    state.counters["preempted"] =
        benchmark::Counter(static_cast<double>(end.ru_nivcsw - start_.ru_nivcsw), benchmark::Counter::kAvgIterations);
  }

 private:
  static rusage now() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u;
  }
  rusage start_;
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_BuildLookupWarm(benchmark::State& state) {
  Rig& r = rig();
  auto client = kavro::core::new_registry_client(r.server->url(), 5s);
  if (!client) return state.SkipWithError("client");
  asio::io_context io;
  if (!run_here(io, client->get_build_by_version("kavro-agent", "3.7.0"))) return state.SkipWithError("warm-up failed");
  const std::size_t handshakes = r.server->tls_connections();
  const Switches switches;
  loop_here(io, state, [&]() -> asio::awaitable<bool> {
    auto rec = co_await client->get_build_by_version("kavro-agent", "3.7.0");
    if (rec) benchmark::DoNotOptimize(rec->build_id);
    co_return static_cast<bool>(rec);
  });
  switches.report(state);
  state.counters["handshakes"] = static_cast<double>(r.server->tls_connections() - handshakes);
}
BENCHMARK(BM_BuildLookupWarm)->UseRealTime()->MinTime(2.0);

// The same lookup with a spawn and a run of the io_context around each one, as a host that
// starts its context for every call does.
void BM_BuildLookupWarmSpawnEach(benchmark::State& state) {
  Rig& r = rig();
  auto client = kavro::core::new_registry_client(r.server->url(), 5s);
  if (!client) return state.SkipWithError("client");
  asio::io_context io;
  if (!run_here(io, client->get_build_by_version("kavro-agent", "3.7.0"))) return state.SkipWithError("warm-up failed");
  const Switches switches;
  for (auto _ : state) {
    auto rec = run_here(io, client->get_build_by_version("kavro-agent", "3.7.0"));
    if (!rec) return state.SkipWithError(rec.error().to_string().c_str());
    benchmark::DoNotOptimize(rec->build_id);
  }
  switches.report(state);
}
BENCHMARK(BM_BuildLookupWarmSpawnEach)->UseRealTime()->MinTime(2.0);

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BareLibcurlGetWarm(benchmark::State& state) {
  Rig& r = rig();
  const std::string pem = r.pki->root_pem();
  const std::string url = r.server->url("/v1/builds/3.7.0?project=kavro-agent");
  CURL* h = curl_easy_init();
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  std::string body;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(h);
  const Switches switches;
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  switches.report(state);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_BareLibcurlGetWarm)->UseRealTime()->MinTime(2.0);

void BM_BuildLookupDirect(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    auto c = kavro::core::new_fallback_registry_client(r.server->url(), {}, 5s);
    auto rec = r.run(c->get_build_by_version_with_fallback("kavro-agent", "3.7.0"));
    if (!rec) return state.SkipWithError("lookup failed");
  }
}
BENCHMARK(BM_BuildLookupDirect)->UseRealTime()->MinTime(2.0);

void BM_BuildLookupAfterTwoRefusedRegistries(benchmark::State& state) {
  Rig& r = rig();
  const std::string refused1 = "https://127.0.0.1:" + std::to_string(kavro::test::refused_port());
  const std::string refused2 = "https://127.0.0.1:" + std::to_string(kavro::test::refused_port());
  for (auto _ : state) {
    auto c = kavro::core::new_fallback_registry_client(refused1, {refused2, r.server->url()}, 5s);
    auto rec = r.run(c->get_build_by_version_with_fallback("kavro-agent", "3.7.0"));
    if (!rec) return state.SkipWithError("lookup failed");
  }
}
BENCHMARK(BM_BuildLookupAfterTwoRefusedRegistries)->UseRealTime()->MinTime(2.0);

}  // namespace

namespace {
// The engine's own warm GET of the build record; with `decode`, the record decoded as well.
void engine_get_warm(benchmark::State& state, bool decode) {
  Rig& r = rig();
  auto client = kavro::core::https::HttpClient::create(kavro::core::https::registry_client_options(5s));
  const std::string url = r.server->url("/v1/builds/3.7.0?project=kavro-agent");
  asio::io_context io;
  (void)run_here(io, client->get(url));
  const Switches switches;
  loop_here(io, state, [&]() -> asio::awaitable<bool> {
    auto out = co_await client->get(url);
    if (!out) co_return false;
    if (!decode) co_return true;
    auto rec = kavro::core::json::from_json<kavro::core::BuildRecord>(out->body);
    if (rec) benchmark::DoNotOptimize(rec->build_id);
    co_return static_cast<bool>(rec);
  });
  switches.report(state);
}

void BM_EngineGetWarm(benchmark::State& state) { engine_get_warm(state, false); }
BENCHMARK(BM_EngineGetWarm)->UseRealTime()->MinTime(2.0);

// Without the registry layer around the decode.
void BM_EngineGetDecodeWarm(benchmark::State& state) { engine_get_warm(state, true); }
BENCHMARK(BM_EngineGetDecodeWarm)->UseRealTime()->MinTime(2.0);
}  // namespace
