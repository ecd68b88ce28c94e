// The fallback chain over three loopback registries, and its shared rate-limit cooldown.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "async_test.hpp"
#include "kavro/core/cancellation_scope.hpp"
#include "kavro/core/registry/fallback_registry_client.hpp"
#include "registry_servers.hpp"
#include "wait_until.hpp"

namespace kavro::core {
namespace {

using namespace std::chrono_literals;
using test::json_str;
using test::RegistryLog;

const std::string kKeyBody = R"({"found": true, "status": "KEY_ACTIVE", "status_code": 0})";

// The cooldown's end is a wall-clock time waited for on the monotonic clock; the two may drift
// apart by a little while it runs.
constexpr std::uint64_t kClockSlackMs = 10;

class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(servers_.start(err)) << err;
    const auto net = https::network_settings();
    auto c = new_fallback_registry_client(net.registry_url, net.registry_fallback_urls(), 5s);
    ASSERT_TRUE(c);
    client_.emplace(std::move(c).value());
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return test::run_awaitable(rt_, std::move(aw));
  }
  static std::string route(const std::string& path, const std::string& answers) {
    return "{\"routes\": {" + json_str(path) + ": " + answers + "}}";
  }
  // When the last request reached `server`, on the wall clock the cooldown is kept in.
  static std::uint64_t last_request_ms(const test::HttpsTestServer& server) {
    const auto requests = server.requests();
    return requests.empty() ? 0 : requests.back().time_ms;
  }

  test::RegistryServers servers_;
  std::optional<FallbackRegistryClient> client_;
  Runtime rt_{2};
  RegistryLog log_;
};

TEST_F(FallbackTest, PrimaryFailureFallsBackToUsAndLeavesEuAlone) {
  const std::string path = "/v1/builds/3.7.0?project=kavro-agent";
  servers_.primary->script(route(path, R"([{"status": 500}])"));
  servers_.us->script(route(path, "[{\"status\": 200, \"body\": " + json_str(test::kBuildRecordJson) + "}]"));
  auto r = run(client_->get_build_by_version_with_fallback("kavro-agent", "3.7.0"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->build_id, "b-1");
  const std::vector<std::string> chain_lines = {
      "Primary registry failed for build/3.7.0: HTTPS error: Registry HTTP error: 500 (" + servers_.primary->url(path) + ")",
      "Fallback[0] succeeded for build/3.7.0"};
  std::vector<std::string> seen;
  for (const auto& e : RegistryLog::events())
    if (e.level != log::Level::Debug && !e.message.starts_with("Fetched")) seen.push_back(e.message);
  EXPECT_EQ(seen, chain_lines);
  EXPECT_EQ(RegistryLog::events()[1].level, log::Level::Warn);
  EXPECT_TRUE(servers_.eu->requests().empty());
}

TEST_F(FallbackTest, NotFoundEndsTheChainWhereverItComes) {
  const std::string path = "/v1/verify/key/fp";
  servers_.primary->script(route(path, R"([{"status": 404}, {"status": 500}])"));
  servers_.us->script(route(path, R"([{"status": 404}])"));
  auto first = run(client_->verify_key_with_fallback("fp"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, VerifyError::Kind::RegistryNotFound);
  EXPECT_EQ(first.error().message, servers_.primary->url(path));
  EXPECT_EQ(RegistryLog::messages(log::Level::Info),
            std::vector<std::string>{"Primary registry: verify/key/fp not found (" + servers_.primary->url(path) +
                                     "); skipping fallbacks"});
  EXPECT_TRUE(servers_.us->requests().empty());

  auto second = run(client_->verify_key_with_fallback("fp"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, servers_.us->url(path));
  EXPECT_EQ(RegistryLog::messages(log::Level::Info).back(),
            "Fallback[0] also reports verify/key/fp not found (" + servers_.us->url(path) + ")");
  EXPECT_TRUE(servers_.eu->requests().empty());
}

TEST_F(FallbackTest, RateLimitWaitsOutTheCooldownBeforeTheNextRegistry) {
  const std::string path = "/v1/verify/key/fp";
  servers_.primary->script(route(path, R"([{"status": 429, "headers": [["Retry-After", "2"]]}])"));
  servers_.us->script(route(path, "[{\"status\": 200, \"body\": " + json_str(kKeyBody) + "}]"));
  const auto start = std::chrono::steady_clock::now();
  auto r = run(client_->verify_key_with_fallback("fp"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().to_string();
  // The US registry was asked two seconds after the primary at the earliest, as the servers saw
  // it (the cooldown is kept on the wall clock and waited out on the monotonic one: a few
  // milliseconds allow for the two drifting apart).
  EXPECT_GE(last_request_ms(*servers_.us) + kClockSlackMs, last_request_ms(*servers_.primary) + 2000);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(RegistryLog::messages(log::Level::Warn),
            std::vector<std::string>{"Primary registry rate-limited for verify/key/fp (" + servers_.primary->url(path) +
                                     "): retry-after=Some(2)s"});
  std::vector<std::string> sleeps;
  for (const auto& m : RegistryLog::messages(log::Level::Debug))
    if (m.starts_with("Honoring rate-limit cooldown: sleeping ")) sleeps.push_back(m);
  ASSERT_EQ(sleeps.size(), 1u);
  // What is left of the two seconds when the US registry's turn comes.
  const long ms = std::stol(sleeps[0].substr(std::string("Honoring rate-limit cooldown: sleeping ").size()));
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 2000);
  EXPECT_EQ(RegistryLog::messages(log::Level::Info).back(), "Fallback[0] succeeded for verify/key/fp");
}

TEST_F(FallbackTest, CopiesShareOneCooldown) {
  // Without Retry-After the cooldown is one second; every registry answering 429 leaves it
  // running when the call ends, so a copy's next call waits out the rest first.
  const std::string path = "/v1/verify/key/fp";
  for (auto* s : {&servers_.primary, &servers_.us, &servers_.eu}) (*s)->script(route(path, R"([{"status": 429}])"));
  auto r = run(client_->verify_key_with_fallback("fp"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTPS error: All registry endpoints failed for verify/key/fp");
  EXPECT_EQ(RegistryLog::messages(log::Level::Warn).back(),
            "Fallback[1] rate-limited for verify/key/fp (" + servers_.eu->url(path) + "): retry-after=Nones");
  // The last 429 set the cooldown: a second past the moment the EU registry was asked, at least.
  const std::uint64_t until = client_->cooldown_until_ms->load();
  EXPECT_GE(until, last_request_ms(*servers_.eu) + 1000);

  servers_.primary->script(route(path, "[{\"status\": 200, \"body\": " + json_str(kKeyBody) + "}]"));
  const FallbackRegistryClient copy = *client_;
  EXPECT_EQ(copy.cooldown_until_ms->load(), until);
  ASSERT_TRUE(run(copy.verify_key_with_fallback("fp")));
  // However long this test took to get here, the copy's request never went out before the
  // shared cooldown had ended.
  EXPECT_GE(last_request_ms(*servers_.primary) + kClockSlackMs, until);
}

TEST_F(FallbackTest, FailureAnswersWithStalledBodiesDecideAtOnce) {
  // Each primary answer announces a body it never sends; the client's time-out is 8 s, so a
  // chain that waited for the body would take that long at least.
  const std::string path = "/v1/verify/key/fp";
  struct Case {
    const char* primary;
    bool found;  // the US registry's answer is used
    std::uint64_t cooldown_ms;  // between the primary's request and the US registry's
    // Below the 8 s a wait for the body would take at least; the rest is margin for a loaded
    // machine.
    std::chrono::milliseconds below;
  };
  const Case cases[] = {
      {R"({"status": 500, "headers": [["Content-Length", "1000"]], "body": ""})", true, 0, 7500ms},
      {R"({"status": 404, "headers": [["Content-Length", "1000"]], "body": ""})", false, 0, 7500ms},
      // The cooldown still comes from the 429's Retry-After header.
      {R"({"status": 429, "headers": [["Retry-After", "2"], ["Content-Length", "1000"]], "body": ""})", true,
       2000, 7500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primary);
    auto fresh = new_fallback_registry_client(https::network_settings().registry_url,
                                              https::network_settings().registry_fallback_urls(), 8s);
    ASSERT_TRUE(fresh);
    servers_.primary->script(route(path, std::string("[") + c.primary + "]"));
    servers_.us->script(route(path, "[{\"status\": 200, \"body\": " + json_str(kKeyBody) + "}]"));
    const std::size_t us_before = servers_.us->requests().size();
    const auto start = std::chrono::steady_clock::now();
    auto r = run(fresh->verify_key_with_fallback("fp"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(static_cast<bool>(r), c.found);
    EXPECT_LT(elapsed, c.below);
    if (c.found) {
      ASSERT_EQ(servers_.us->requests().size(), us_before + 1);
      EXPECT_GE(last_request_ms(*servers_.us) + kClockSlackMs, last_request_ms(*servers_.primary) + c.cooldown_ms);
    }
  }
}

TEST_F(FallbackTest, EveryTransportFailureEndsInTheSummaryError) {
  auto c = new_fallback_registry_client("https://127.0.0.1:" + std::to_string(test::refused_port()),
                                        {"https://127.0.0.1:" + std::to_string(test::refused_port())}, 2s);
  ASSERT_TRUE(c);
  auto r = run(c->get_function_manifest_with_fallback("kavro-agent", "3.7.0", "x86_64"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTPS error: All registry endpoints failed for function-manifest/3.7.0/x86_64");
  const auto warns = RegistryLog::messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].starts_with("Primary registry failed for function-manifest/3.7.0/x86_64: HTTPS error: Function manifest request failed: "));
  EXPECT_TRUE(warns[1].starts_with("Fallback[0] failed for function-manifest/3.7.0/x86_64: HTTPS error: "));
}

// Calling the awaiting work off ends the chain where it waits, a cooldown or a request in flight:
// no further line, no further registry, and the call ends as cancelled.
TEST_F(FallbackTest, StoppingTheWorkEndsTheChainWhereItWaits) {
  struct Case {
    const char* name;
    bool cooldown;  // else the primary accepts the request and never answers
    std::size_t primary_requests;
  };
  const Case cases[] = {{"cooldown wait", true, 0}, {"request in flight", false, 1}};
  const std::string path = "/v1/verify/key/fp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A request in flight would otherwise end at its 8 s time-out, and a cooldown after 30 s.
    auto fresh = new_fallback_registry_client(https::network_settings().registry_url,
                                              https::network_settings().registry_fallback_urls(), 8s);
    ASSERT_TRUE(fresh);
    if (c.cooldown) fresh->raise_rate_limit_cooldown(60);
    servers_.primary->script(R"({"default": {"hang": true}})");
    const std::size_t primary_before = servers_.primary->requests().size();
    test::RegistryLog log;
    auto scope = CancellationScope::create(rt_.context().get_executor());
    auto fut = asio::co_spawn(scope->executor(), fresh->verify_key_with_fallback("fp"),
                              asio::bind_cancellation_slot(scope->new_slot(), asio::use_future));
    // Until the chain waits: the cooldown line, or the request on the primary's log.
    ASSERT_TRUE(test::wait_until([&] {
      return c.cooldown ? !RegistryLog::messages(log::Level::Debug).empty()
                        : servers_.primary->requests().size() > primary_before;
    }));
    const std::size_t lines = RegistryLog::events().size();

    const auto stopped_at = std::chrono::steady_clock::now();
    scope->stop();
    ASSERT_EQ(fut.wait_for(test::kEventLimit), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
    try {
      (void)fut.get();
      ADD_FAILURE() << "the chain ended with a value";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(RegistryLog::events().size(), lines);
    EXPECT_EQ(servers_.primary->requests().size(), primary_before + c.primary_requests);
    EXPECT_TRUE(servers_.us->requests().empty());
    EXPECT_TRUE(servers_.eu->requests().empty());
  }
}

TEST(FallbackCooldown, RaisesOnlyAndCapsEachWaitAtThirtySeconds) {
  using namespace asio::experimental::awaitable_operators;
  test::RegistryLog log;
  auto c = new_fallback_registry_client("https://127.0.0.1:1", {}, 5s);
  ASSERT_TRUE(c);
  Runtime rt(2);
  // No cooldown: no wait and no line.
  test::run_awaitable(rt, c->honor_rate_limit_cooldown());
  EXPECT_TRUE(RegistryLog::messages().empty());

  const std::uint64_t before = now_ms();
  c->raise_rate_limit_cooldown(120);
  const std::uint64_t far = c->cooldown_until_ms->load();
  EXPECT_GE(far, before + 120000);
  c->raise_rate_limit_cooldown(1);
  EXPECT_EQ(c->cooldown_until_ms->load(), far);
  c->raise_rate_limit_cooldown(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c->cooldown_until_ms->load(), std::numeric_limits<std::uint64_t>::max());

  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    auto r = co_await (c->honor_rate_limit_cooldown() || t.async_wait(asio::use_awaitable));
    co_return r.index();
  };
  EXPECT_EQ(test::run_awaitable(rt, race()), 1u);  // still sleeping when the timer fires
  EXPECT_EQ(RegistryLog::messages(log::Level::Debug),
            std::vector<std::string>{"Honoring rate-limit cooldown: sleeping 30000ms"});
}

}  // namespace
}  // namespace kavro::core
