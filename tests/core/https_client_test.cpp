// The HTTPS engine against loopback TLS servers: trust, pin, proxies, limits, cancellation.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/bind_executor.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_executor.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <atomic>
#include <thread>
#include <chrono>

#include "async_test.hpp"
#include "kavro/core/dns/spawned_task.hpp"
#include "kavro/core/https/http_client.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/https/testing.hpp"
#include "kavro/core/https/trust.hpp"
#include "kavro/common/hex.hpp"
#include "swtpm.hpp"
#include "test_servers.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using kavro::core::https::ClientOptions;
using kavro::core::https::HttpClient;
using kavro::core::https::Outcome;
using kavro::test::HttpsTestServer;
using kavro::test::Leaf;
using kavro::test::TestPki;

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    pki_ = TestPki::create(err);
    ASSERT_TRUE(pki_) << err;
    server_ = HttpsTestServer::start(*pki_, Leaf::Trusted, err);
    ASSERT_TRUE(server_) << err;
    server_->script(R"({"routes": {"/hello": [{"status": 200, "body": "hi", "headers": [["X-Test", "1"]]}]}})");
    trust_.emplace(kavro::core::https::built_in_network_settings(), pki_->root_pem());
  }

  static HttpClient client(ClientOptions o = kavro::core::https::registry_client_options(5s)) {
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c);
    return std::move(c).value();
  }
  static Outcome get(const HttpClient& c, const std::string& url) { return kavro::test::run_awaitable(c.get(url)); }

  // Time-outs of a minute, far beyond what a request takes on a loaded machine and beyond the
  // waits the tests allow themselves: a request that only ends at one of them shows as a failure.
  static ClientOptions patient() {
    ClientOptions o = kavro::core::https::registry_client_options(5s);
    o.connect_timeout = o.request_timeout = o.read_timeout = 60s;
    return o;
  }

  // Runs `io` on this thread until `done()`, then what is ready by then: true when the context
  // then stops without running another handler, i.e. nothing of the engine (no wait left armed)
  // keeps io.run() from returning. Work another thread still holds for a moment (the engine of
  // an executor the library runs on a thread of its own hands its completion over from there)
  // goes without a handler; a wait left armed would fire one. No clock decides it.
  static bool stops_once_done(asio::io_context& io, const std::function<bool()>& done) {
    io.restart();
    const auto limit = std::chrono::steady_clock::now() + kavro::test::kEventLimit;
    while (!done() && !io.stopped() && std::chrono::steady_clock::now() < limit) io.run_one_until(limit);
    if (!done()) return false;
    for (int round = 0; round < 10000 && !io.stopped(); ++round) {
      if (io.poll() == 0) break;
    }
    if (io.stopped()) return true;
    return io.run_for(kavro::test::kEventLimit) == 0 && io.stopped();
  }

  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<HttpsTestServer> server_;
  kavro::test::ScopedEnv no_https_proxy_{"HTTPS_PROXY", nullptr};
  kavro::test::ScopedEnv no_https_proxy_lc_{"https_proxy", nullptr};
  kavro::test::ScopedEnv no_all_proxy_{"ALL_PROXY", nullptr};
  kavro::test::ScopedEnv no_all_proxy_lc_{"all_proxy", nullptr};
  std::optional<kavro::core::https::testing::ScopedNetworkSettings> trust_;
};

TEST_F(HttpsClientTest, GetsWithTheRegistryHeadersOverHttp11AndReusesTheConnection) {
  const HttpClient c = client();
  for (const auto& url : {server_->url("/hello"), server_->localhost_url("/hello")}) {
    const Outcome r = get(c, url);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi");
    ASSERT_NE(r->header("x-test"), nullptr);
    EXPECT_EQ(*r->header("X-TEST"), "1");
  }
  ASSERT_TRUE(get(c, server_->url("/hello")));
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_NE(reqs[0].header("User-Agent"), nullptr);
  EXPECT_EQ(*reqs[0].header("User-Agent"), "KAVROVerify/3.7.0");
  ASSERT_NE(reqs[0].header("Accept"), nullptr);
  EXPECT_EQ(*reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].sni, "localhost");
  // One idle connection per host is kept: 127.0.0.1 and localhost are two hosts, so the third
  // request on 127.0.0.1 may reuse or reconnect, but never more than three handshakes happen.
  EXPECT_LE(server_->tls_connections(), 3u);
}

// One client's requests on one runtime share a libcurl handle, kept between them with the
// client's settings: nothing of one request (method, body, headers) may reach the next.
TEST_F(HttpsClientTest, EachRequestOnAKeptHandleCarriesOnlyItsOwnMethodBodyAndHeaders) {
  server_->script(R"({"default": {"status": 200, "body": "ok"}})");
  const HttpClient c = client();
  kavro::core::Runtime rt(1);
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<kavro::core::https::Header> headers;
  };
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})", {{"X-One", "1"}, {"Content-Type", "application/json"}}},
      {"GET", std::nullopt, {}},
      {"DELETE", std::nullopt, {{"Accept", "application/x-own"}}},
      {"PUT", "put-body", {}},
      {"GET", std::nullopt, {}},
      {"DELETE", std::nullopt, {}},
      {"GET", std::nullopt, {}},
  };
  for (const auto& k : cases) {
    kavro::core::https::Request r;
    r.method = k.method;
    r.url = server_->url("/m");
    r.body = k.body;
    r.headers = k.headers;
    const Outcome out = kavro::test::run_awaitable(rt, c.send(std::move(r)));
    ASSERT_TRUE(out) << k.method << ": " << out.error().message;
    EXPECT_EQ(out->body, "ok");
  }
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = reqs[i];
    const auto& want = cases[i];
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.body, want.body.value_or(""));
    const std::string* length = got.header("Content-Length");
    if (want.body) {
      ASSERT_NE(length, nullptr);
      EXPECT_EQ(*length, std::to_string(want.body->size()));
    } else {
      EXPECT_EQ(length, nullptr);
    }
    EXPECT_EQ(got.header("X-One") != nullptr, want.method == "POST");
    if (!want.body) {
      EXPECT_EQ(got.header("Content-Type"), nullptr);
    }
    if (want.method == "POST") {
      ASSERT_NE(got.header("Content-Type"), nullptr);
      EXPECT_EQ(*got.header("Content-Type"), "application/json");
    }
    ASSERT_NE(got.header("User-Agent"), nullptr);
    EXPECT_EQ(*got.header("User-Agent"), "KAVROVerify/3.7.0");
    // One Accept: the request's own, or the default.
    std::vector<std::string> accepts;
    for (const auto& [name, value] : got.headers)
      if (name == "Accept") accepts.push_back(value);
    std::string accept = "*/*";
    for (const auto& h : want.headers)
      if (h.name == "Accept") accept = h.value;
    EXPECT_EQ(accepts, std::vector<std::string>{accept});
  }
  EXPECT_EQ(server_->tls_connections(), 1u);
}

TEST_F(HttpsClientTest, ReusesOnePooledConnectionForSequentialRequests) {
  // Transfers run on the reactor of the runtime that awaits them, and a client keeps one pool
  // per runtime: sequential requests on one runtime share one connection, another runtime
  // connects anew.
  const HttpClient c = client();
  kavro::core::Runtime rt(2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kavro::test::run_awaitable(rt, c.get(server_->url("/hello"))));
  EXPECT_EQ(server_->tls_connections(), 1u);
  kavro::core::Runtime other(1);
  ASSERT_TRUE(kavro::test::run_awaitable(other, c.get(server_->url("/hello"))));
  ASSERT_TRUE(kavro::test::run_awaitable(rt, c.get(server_->url("/hello"))));
  EXPECT_EQ(server_->tls_connections(), 2u);
}

TEST_F(HttpsClientTest, RunsOnEveryKindOfExecutorAndLeavesNoWorkBehind) {
  const HttpClient c = client();
  const std::string url = server_->url("/hello");
  const auto fetch = [&c, url]() -> asio::awaitable<std::string> {
    const Outcome r = co_await c.get(url);
    co_return r ? r->body : "error: " + r.error().message;
  };
  {
    SCOPED_TRACE("an io_context run by the caller's own thread");
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      std::optional<std::string> body;
      asio::co_spawn(io, fetch(), [&](std::exception_ptr, std::string b) { body = std::move(b); });
      // io.run() returns once the request is done: nothing of the engine holds it.
      EXPECT_TRUE(stops_once_done(io, [&] { return body.has_value(); }));
      EXPECT_EQ(body, "hi");
    }
  }
  {
    SCOPED_TRACE("a thread pool");
    asio::thread_pool pool(3);
    EXPECT_EQ(asio::co_spawn(pool, fetch(), asio::use_future).get(), "hi");
    pool.join();
  }
  {
    SCOPED_TRACE("the system executor, whose context has no reactor the engine drives");
    EXPECT_EQ(asio::co_spawn(asio::system_executor(), fetch(), asio::use_future).get(), "hi");
  }
}

TEST_F(HttpsClientTest, ACallerMaySendItsNextRequestFromItsCompletionOnAnyExecutor) {
  // A completion is handed over from the engine's own handler once the engine's lock is released,
  // on that very thread when the caller's executor allows it: the caller may send its next
  // request from there. Once it stops, nothing of the engine (no time-out wait left armed for
  // the request it did not send) keeps its context running.
  const HttpClient c = client();
  kavro::core::https::Request req;
  req.url = server_->url("/hello");
  constexpr int kChain = 20;
  struct Chain {
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::atomic<bool> ended{false};
    std::promise<void> finished;
  };
  const auto start = [&](auto ex, Chain& chain) {
    auto step = std::make_shared<std::function<void()>>();
    *step = [&c, &req, &chain, ex, step] {
      c.async_send(req, asio::bind_executor(ex, [&chain, step](Outcome o) {
        if (!o || o->body != "hi") ++chain.failed;
        if (++chain.done < kChain) return (*step)();
        *step = nullptr;
        chain.ended = true;
        chain.finished.set_value();
      }));
    };
    (*step)();
  };
  const auto check = [&](Chain& chain) {
    EXPECT_EQ(chain.done.load(), kChain);
    EXPECT_EQ(chain.failed.load(), 0);
  };
  for (const bool strand : {false, true}) {
    SCOPED_TRACE(strand ? "a strand of an io_context run by this thread" : "an io_context run by this thread");
    asio::io_context io;
    Chain chain;
    if (strand) start(asio::make_strand(io), chain);
    else start(io.get_executor(), chain);
    EXPECT_TRUE(stops_once_done(io, [&] { return chain.ended.load(); }));
    check(chain);
  }
  {
    // The pool's threads run the engine's handlers themselves: a wait left armed would show
    // only as time passing before join() returns. The io_context runs above judge that without
    // a clock.
    SCOPED_TRACE("a thread pool");
    asio::thread_pool pool(3);
    Chain chain;
    start(pool.get_executor(), chain);
    ASSERT_EQ(chain.finished.get_future().wait_for(kavro::test::kEventLimit), std::future_status::ready);
    pool.join();
    check(chain);
  }
}

TEST_F(HttpsClientTest, ManyLargeBodiesAtOnceOnAManyThreadedRuntimeArriveWhole) {
  // Bodies far larger than one read: libcurl reads them in pieces, and every piece left in a
  // socket after a read must still be read, whichever thread of the runtime takes the wake-up.
  server_->script(R"({"routes": {"/big": [{"status": 200, "body_parts": [["0123456789abcdef", 65536]]}]}})");
  // Twelve megabytes at once from one server: on a loaded machine that may take longer than a
  // registry's time-out, which is not what this test is about.
  std::vector<HttpClient> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(client(patient()));
  kavro::core::Runtime rt(4);
  const std::string url = server_->url("/big");
  auto one = [&](int i) -> asio::awaitable<bool> {
    const Outcome r = co_await clients[static_cast<std::size_t>(i) % clients.size()].get(url);
    co_return r && r->status == 200 && !r->body_error && r->body.size() == 16u * 65536u &&
        r->body.compare(r->body.size() - 16, 16, "0123456789abcdef") == 0;
  };
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 12; ++i) results.push_back(asio::co_spawn(rt.context(), one(i), asio::use_future));
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(90s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

TEST_F(HttpsClientTest, RefusesServersOutsideTheTrustedRoots) {
  std::string err;
  auto untrusted = HttpsTestServer::start(*pki_, Leaf::Untrusted, err);
  ASSERT_TRUE(untrusted) << err;
  const Outcome r = get(client(), untrusted->url("/hello"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("error sending request"), std::string::npos) << r.error().message;
  EXPECT_TRUE(untrusted->requests().empty());
}

TEST_F(HttpsClientTest, NeverTrustsTheSystemStoreOrSslCertFileAndDir) {
  trust_.reset();  // the test root is now only in the variables below
  kavro::test::TempDir certdir;
  std::filesystem::copy_file(pki_->root_pem_path(), certdir / "root.pem");
  ASSERT_EQ(kavro::test::run_process({"openssl", "rehash", certdir.path().string()}, (certdir / "rehash.log").string()), 0);
  kavro::test::ScopedEnv file("SSL_CERT_FILE", pki_->root_pem_path().c_str());
  kavro::test::ScopedEnv dir("SSL_CERT_DIR", certdir.path().c_str());
  kavro::test::ScopedEnv curl_bundle("CURL_CA_BUNDLE", pki_->root_pem_path().c_str());
  const Outcome r = get(client(), server_->url("/hello"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpsClientTest, ChecksThePinInTheHandshake) {
  const auto pin_of = [&](Leaf l) { return kavro::from_hex(pki_->pin_hex(l)).value(); };
  // An unpinned client first, so a pooled connection or session exists in the process.
  const HttpClient plain = client();
  ASSERT_TRUE(get(plain, server_->url("/hello")));

  const Outcome good = get(client(kavro::core::https::registry_client_options(5s, pin_of(Leaf::Trusted))), server_->url("/hello"));
  ASSERT_TRUE(good) << good.error().message;
  const std::size_t before = server_->requests().size();

  const HttpClient wrong = client(kavro::core::https::registry_client_options(5s, pin_of(Leaf::Second)));
  const Outcome bad = get(wrong, server_->url("/hello"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("error sending request"), std::string::npos);
  const Outcome empty_pin = get(client(kavro::core::https::registry_client_options(5s, std::vector<std::uint8_t>{})),
                                server_->url("/hello"));
  EXPECT_FALSE(empty_pin);
  EXPECT_EQ(server_->requests().size(), before);  // nothing reached the server
}

TEST_F(HttpsClientTest, VerifiesAGivenHostNameWithoutSni) {
  ClientOptions o = kavro::core::https::registry_client_options(5s);
  o.verify_host = "doh.test";
  const Outcome ok = get(client(o), server_->url("/hello"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(server_->requests().back().sni.has_value());
  o.verify_host = "other.test";
  EXPECT_FALSE(get(client(o), server_->url("/hello")));
}

TEST_F(HttpsClientTest, UsesTheProxyReadAtConstructionAndHonoursNoProxy) {
  std::string err;
  auto proxy = kavro::test::ConnectProxy::start(err);
  ASSERT_TRUE(proxy) << err;
  const std::string target = "127.0.0.1:" + std::to_string(server_->port());
  {
    kavro::test::ScopedEnv p("HTTPS_PROXY", proxy->url().c_str());
    kavro::test::ScopedEnv n("NO_PROXY", nullptr);
    kavro::test::ScopedEnv n2("no_proxy", nullptr);
    const HttpClient via_proxy = client();
    {
      kavro::test::ScopedEnv later("HTTPS_PROXY", nullptr);  // read once: a later change does not count
      ASSERT_TRUE(get(via_proxy, server_->url("/hello")));
    }
    ASSERT_EQ(proxy->targets(), std::vector<std::string>{target});
    kavro::test::ScopedEnv bypass("NO_PROXY", "127.0.0.1");
    ASSERT_TRUE(get(client(), server_->url("/hello")));
    EXPECT_EQ(proxy->targets().size(), 1u);
  }
  // Without any variable, no proxy, whatever libcurl would read itself.
  const HttpClient direct = client();
  kavro::test::ScopedEnv lower("https_proxy", proxy->url().c_str());
  ASSERT_TRUE(get(direct, server_->url("/hello")));
  EXPECT_EQ(proxy->targets().size(), 1u);
  // Through the proxy, past it and without one, each request names the agent once.
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) {
    std::vector<std::string> agents;
    for (const auto& [name, value] : req.headers)
      if (name == "User-Agent") agents.push_back(value);
    EXPECT_EQ(agents, std::vector<std::string>{"KAVROVerify/3.7.0"});
  }
}

TEST_F(HttpsClientTest, IgnoresHttpProxyUnderCgi) {
  kavro::test::ScopedEnv p("HTTP_PROXY", "http://127.0.0.1:1");
  kavro::test::ScopedEnv a("ALL_PROXY", nullptr);
  {
    kavro::test::ScopedEnv cgi("REQUEST_METHOD", "GET");
    EXPECT_EQ(kavro::core::https::ProxySettings::from_environment().http_proxy, "");
  }
  kavro::test::ScopedEnv cgi("REQUEST_METHOD", nullptr);
  EXPECT_EQ(kavro::core::https::ProxySettings::from_environment().http_proxy, "http://127.0.0.1:1");
}

TEST_F(HttpsClientTest, FollowsRedirectsOnHttpsOnlyAndKeepsTheFinalHeaders) {
  const std::string port = std::to_string(server_->port());
  server_->script(R"({"routes": {"/hello": [{"status": 200, "body": "hi"}],
      "/moved": [{"status": 302, "headers": [["Location", "/hello"], ["Retry-After", "9"]]}],
      "/downgrade": [{"status": 302, "headers": [["Location", "http://127.0.0.1:)" + port + R"(/hello"]]}]}})");
  const HttpClient c = client();
  const Outcome moved = get(c, server_->url("/moved"));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "hi");
  EXPECT_EQ(moved->header("Retry-After"), nullptr);  // it belonged to the redirect
  EXPECT_FALSE(get(c, server_->url("/downgrade")));
  EXPECT_EQ(server_->requests().size(), 3u);  // the http:// target was never asked
}

TEST_F(HttpsClientTest, ReportsAnOversizedBodyAsABodyFailureAndTimesOut) {
  server_->script(R"({"routes": {"/big": [{"status": 200, "body": "0123456789", "repeat_body": 500}],
                                  "/big-chunked": [{"status": 200, "body": "0123456789", "repeat_body": 500, "chunked": true}],
                                  "/mib": [{"status": 200, "body": "0123456789abcdef", "repeat_body": 65536}],
                                  "/hang": [{"hang": true}]}})");
  ClientOptions o = kavro::core::https::registry_client_options(1s);
  o.max_body_bytes = 1000;
  const HttpClient c = client(o);
  for (const char* path : {"/big", "/big-chunked"}) {
    SCOPED_TRACE(path);
    const Outcome big = get(c, server_->url(path));
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->body_error, "error reading response body: larger than 1000 bytes");
    EXPECT_TRUE(big->body.empty());
  }
  // The limit belongs to the client: one with the default settings reads a 1 MiB body whole.
  const Outcome mib = get(client(patient()), server_->url("/mib"));
  ASSERT_TRUE(mib) << mib.error().message;
  EXPECT_FALSE(mib->body_error.has_value()) << *mib->body_error;
  EXPECT_EQ(mib->body.size(), 1024u * 1024u);

  // The client's 1 s time-out ends it: not before, and long before the 8 s default or the
  // server giving up.
  const auto start = std::chrono::steady_clock::now();
  const Outcome hung = get(c, server_->url("/hang"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 6s);
}

TEST_F(HttpsClientTest, CancelledRequestResumesTheAwaiterAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  server_->script(R"({"routes": {"/hang": [{"hang": true}]}})");
  // Only the cancellation can end the request before a minute has passed.
  const HttpClient c = client(patient());
  kavro::core::Runtime rt(2);
  const auto start = std::chrono::steady_clock::now();
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    auto r = co_await (c.get(server_->url("/hang")) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(kavro::test::run_awaitable(rt, race()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(HttpsClientTest, RequestsMayOutliveTheirClientAndTheRuntimeThatAwaitsThem) {
  // The server holds its answer back for good, so the request is certainly still running when
  // the runtime goes, whenever that is.
  server_->script(R"({"routes": {"/slow": [{"hang": true}]}})");
  std::atomic<bool> resumed{false};
  {
    kavro::core::Runtime rt(1);
    auto task = [&resumed](HttpClient c, std::string url) -> asio::awaitable<void> {
      auto r = co_await c.get(url);
      resumed = true;
    };
    // The client is handed over and dropped by the caller; the runtime goes while the request runs.
    asio::co_spawn(rt.context(), task(client(), server_->url("/slow")), asio::detached);
    ASSERT_TRUE(kavro::test::wait_until([&] { return server_->requests().size() == 1; }));
  }
  // The runtime's end ended the transfer, into a closed gate: nothing was left to resume the
  // coroutine.
  EXPECT_FALSE(resumed);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HttpsClientTest, EachClientTrustsExactlyTheRootsItWasBuiltWith) {
  // The first client of each pair connects first, so whatever libcurl keeps from its store
  // exists when the second one connects.
  struct Case {
    const char* name;
    bool first_trusts_test_root;
  };
  for (const Case& c : {Case{"root removed for the later client", true}, Case{"root added for the later client", false}}) {
    SCOPED_TRACE(c.name);
    trust_.reset();
    if (c.first_trusts_test_root) trust_.emplace(kavro::core::https::built_in_network_settings(), pki_->root_pem());
    const HttpClient first = client();
    EXPECT_EQ(static_cast<bool>(get(first, server_->url("/hello"))), c.first_trusts_test_root);

    trust_.reset();
    if (!c.first_trusts_test_root) trust_.emplace(kavro::core::https::built_in_network_settings(), pki_->root_pem());
    const HttpClient second = client();
    const Outcome r = get(second, server_->url("/hello"));
    EXPECT_EQ(static_cast<bool>(r), !c.first_trusts_test_root) << (r ? "" : r.error().message);
    // And the first keeps its own trust, whatever the second was built with.
    EXPECT_EQ(static_cast<bool>(get(first, server_->localhost_url("/hello"))), c.first_trusts_test_root);
  }
}

TEST_F(HttpsClientTest, FailureStatusDecidesAtTheHeadersWithoutWaitingForTheBody) {
  // Each answer announces a body it never sends: only a client that reads it would wait.
  server_->script(R"({"routes": {
      "/404": [{"status": 404, "headers": [["Content-Length", "1000"]], "body": ""}],
      "/409": [{"status": 409, "headers": [["Content-Length", "1000"]], "body": ""}],
      "/500": [{"status": 500, "headers": [["Content-Length", "1000"]], "body": ""}],
      "/429": [{"status": 429, "headers": [["Retry-After", "2"], ["Content-Length", "1000"]], "body": ""}],
      "/300": [{"status": 300, "headers": [["Content-Length", "1000"]], "body": ""}],
      "/200": [{"status": 200, "headers": [["Content-Length", "1000"]], "body": ""}]}})");
  // A client that waited for the body would wait a minute for each answer.
  const HttpClient c = client(patient());
  for (int status : {404, 409, 500, 429, 300}) {
    SCOPED_TRACE(status);
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = get(c, server_->url("/" + std::to_string(status)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, status);
    EXPECT_TRUE(r->body.empty());
    EXPECT_FALSE(r->body_error.has_value());
    if (status == 429) {
      ASSERT_NE(r->header("Retry-After"), nullptr);
      EXPECT_EQ(*r->header("Retry-After"), "2");
    }
  }
  // A success still reads its body, so a stalled one is a body failure at the time-out.
  const Outcome ok = get(client(kavro::core::https::registry_client_options(3s)), server_->url("/200"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(ok->body_error.has_value());
}

TEST_F(HttpsClientTest, CancellationRacingCompletionOnAManyThreadedExecutorIsSafe) {
  using namespace asio::experimental::awaitable_operators;
  // A pool of four threads: the timer's completion (and with it the cancellation of the
  // request) and the request's completion on the engine's strand happen at about the same
  // moment on different threads. asio's own operators need their race on one strand (its
  // cancellation slots are not thread-safe), which is how the library runs every race.
  const HttpClient c = client();
  kavro::core::Runtime rt(4);
  // A warm connection: answers take about as long as the timer.
  ASSERT_TRUE(kavro::test::run_awaitable(rt, c.get(server_->url("/hello"))));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int requests = 0, cancelled = 0;
  for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
    auto race = [&](std::chrono::microseconds after) -> asio::awaitable<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, after);
      auto r = co_await kavro::core::on_own_strand(c.get(server_->url("/hello")) || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return 2;
      const Outcome& o = std::get<0>(r);
      co_return o ? 1 : (o.error().message == "request cancelled" ? 2 : 0);
    };
    const int got = kavro::test::run_awaitable(rt, race(std::chrono::microseconds(200 + 50 * (round % 40))));
    ASSERT_NE(got, 0);
    (got == 1 ? requests : cancelled) += 1;
  }
  EXPECT_GT(requests + cancelled, 0);
}

TEST_F(HttpsClientTest, ARequestCancelledWhileConnectingLeavesTheNextConnectionUnharmed) {
  // libcurl closes a socket that is still connecting without telling; the next connection often
  // gets its number. Each round's second request makes a new connection (a new client).
  using namespace asio::experimental::awaitable_operators;
  const kavro::test::FullListener unanswered;
  ASSERT_NE(unanswered.port(), 0);
  const std::string never = "https://127.0.0.1:" + std::to_string(unanswered.port()) + "/";
  kavro::core::Runtime rt(2);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Its connect time-out is far off: only the timer can end the first request.
    const HttpClient first = client(patient());
    const HttpClient second = client();
    auto race_then_get = [&]() -> asio::awaitable<std::pair<std::size_t, Outcome>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      auto r = co_await (first.get(never) || t.async_wait(asio::use_awaitable));
      co_return std::make_pair(r.index(), co_await second.get(server_->url("/hello")));
    };
    const auto start = std::chrono::steady_clock::now();
    auto [winner, next] = kavro::test::run_awaitable(rt, race_then_get());
    EXPECT_EQ(winner, 1u);  // the timer: the connection never completed
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

TEST(HttpsSettings, CapsTheRequestTimeoutAtEightSeconds) {
  using kavro::core::https::cap_request_timeout;
  EXPECT_EQ(cap_request_timeout(30s), 8000ms);
  EXPECT_EQ(cap_request_timeout(8500ms), 8000ms);
  EXPECT_EQ(cap_request_timeout(8s + 1ns), 8000ms);
  EXPECT_EQ(cap_request_timeout(5s), 5000ms);
  EXPECT_EQ(cap_request_timeout(2500ms), 2500ms);
  const auto o = kavro::core::https::registry_client_options(30s);
  EXPECT_EQ(o.connect_timeout, 3000ms);
  EXPECT_EQ(o.read_timeout, 8000ms);
}

TEST(HttpsSettings, CompilesInThePublicRootsAndParsesDohAddresses) {
  EXPECT_GT(kavro::core::https::compiled_in_root_count(), 100u);
  EXPECT_NE(kavro::core::https::trusted_root_store(), nullptr);
  using kavro::core::https::DohAddress;
  const auto a = kavro::core::https::parse_doh_addresses("1.1.1.1;127.0.0.1:8443;2606:4700::1111;[::1]:853");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<DohAddress>{{"1.1.1.1", 443}, {"127.0.0.1", 8443}, {"2606:4700::1111", 443}, {"::1", 853}}));
  EXPECT_FALSE(kavro::core::https::parse_doh_addresses("example.com"));
  EXPECT_FALSE(kavro::core::https::parse_doh_addresses("127.0.0.1:0"));
  EXPECT_EQ(kavro::core::https::built_in_network_settings().doh_addresses.size(), 4u);
}

TEST(HttpsSettings, TestSeamMovesEveryEndpointAndRestoresTheBuiltIns) {
  auto s = kavro::core::https::built_in_network_settings();
  s.registry_url = "https://127.0.0.1:1";
  s.doh_addresses = {{"127.0.0.2", 8443}};
  {
    kavro::core::https::testing::ScopedNetworkSettings scoped(s);
    EXPECT_EQ(kavro::core::https::network_settings().registry_url, "https://127.0.0.1:1");
    EXPECT_EQ(kavro::core::https::network_settings().doh_addresses.size(), 1u);
  }
  EXPECT_EQ(kavro::core::https::network_settings().registry_url, kavro::core::https::built_in_network_settings().registry_url);
}

}  // namespace
