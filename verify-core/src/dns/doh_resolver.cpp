/*
 * Resolves TXT records over DNS-over-HTTPS (RFC 8484) against the configured name servers, with a
 * shared time-limited LRU cache. build_state creates one HTTP client per server, or one shared
 * client in native mode, and stores them in a DohResolverState together with the cache.
 * TxtResolver::lookup_txt encodes the query and returns a fresh cached answer if one exists.
 * Otherwise it queries servers in batches of kDohConcurrentServers, each exchange in its own task
 * reporting through a channel. The first positive or negative verdict ends the lookup, and up to
 * kDohAttempts passes are made over the list.
 */
#include "kavro/core/dns/doh_resolver.hpp"

#include <fmt/format.h>

#include <list>
#include <map>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavro/common/log.hpp"
#include "kavro/core/cancellation_scope.hpp"
#include "kavro/core/https/http_client.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/span_executor.hpp"

namespace kavro::core::dns {

namespace {

constexpr std::string_view kTarget = "kavro_verify_core::dns";

struct NameServer {
  std::string url;
  https::HttpClient client;
};

// Answer is a usable TXT response, and Negative a definite no-such-record. Failure is anything
// that lets the lookup try another server.
enum class Verdict { Answer, Negative, Failure };

struct ServerReply {
  Verdict verdict = Verdict::Failure;
  // A reply starts as Failure with an empty error, so each early return from exchange only has to
  // set the error text.
  Result<TxtAnswer, std::string> answer = make_err(std::string());
};

// An IPv6 literal, recognised by a colon, is put in brackets so it can stand before a port in a
// URL or resolve entry.
std::string host_for_url(const https::DohAddress& a) {
  return a.ip.find(':') != std::string::npos ? "[" + a.ip + "]" : a.ip;
}

std::string negative_text(const std::string& name) { return fmt::format("no record found for {} TXT", name); }

}  // namespace

// Restricts DoH connections to TLS 1.2 and 1.3 with the listed suites and groups. Returns true
// only if every setting succeeded, and stops at the first that fails.
bool configure_doh_tls(SSL_CTX* ctx) {
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 && SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, kDohTls13Suites) == 1 && SSL_CTX_set_cipher_list(ctx, kDohTls12Suites) == 1 &&
         SSL_CTX_set1_groups_list(ctx, kDohGroups) == 1;
}

// Holds the server list, which is fixed after construction, and the answer cache. The mutex guards
// only the cache, so cached and remember can be called from concurrent lookups.
class DohResolverState {
 public:
  explicit DohResolverState(std::vector<NameServer> servers) : servers_(std::move(servers)) {}

  const std::vector<NameServer>& servers() const { return servers_; }

  std::optional<TxtAnswer> cached(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    // An expired entry is removed by the lookup that finds it; nothing else sweeps the cache.
    if (std::chrono::steady_clock::now() >= it->second->expires) {
      lru_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    // A hit moves to the front, so the back of the list is always the least recently used entry.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->answer;
  }

  void remember(const std::string& name, const TxtAnswer& answer) {
    // A zero TTL means the answer must not be kept, so it is never stored.
    if (answer.min_ttl == 0) return;
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(name); it != index_.end()) {
      lru_.erase(it->second);
      index_.erase(it);
    }
    // For example, a min_ttl of 300 keeps the answer for 300 seconds from now.
    lru_.push_front(Entry{name, answer, std::chrono::steady_clock::now() + std::chrono::seconds(answer.min_ttl)});
    index_[name] = lru_.begin();
    // At most kDohCacheEntries entries stay; inserting one more evicts the least recently used.
    if (lru_.size() > kDohCacheEntries) {
      index_.erase(lru_.back().name);
      lru_.pop_back();
    }
  }

 private:
  struct Entry {
    std::string name;
    TxtAnswer answer;
    std::chrono::steady_clock::time_point expires;
  };
  std::vector<NameServer> servers_;
  std::mutex mutex_;
  // The list orders entries by recency, and index_ maps each name to its list node. The two are
  // always updated together under the mutex.
  std::list<Entry> lru_;
  std::map<std::string, std::list<Entry>::iterator> index_;
};

namespace {

// One RFC 8484 exchange with one name server.
asio::awaitable<ServerReply> exchange(https::HttpClient client, std::string url, std::vector<std::uint8_t> query,
                                      std::string name) {
  https::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
  request.body = std::string(query.begin(), query.end());
  const https::Outcome outcome = co_await client.send(std::move(request));
  ServerReply reply;
  if (!outcome) {
    reply.answer = make_err(outcome.error().message);
    co_return reply;
  }
  if (outcome->status != 200) {
    reply.answer = make_err(fmt::format("DNS-over-HTTPS server answered {}", https::status_text(outcome->status)));
    co_return reply;
  }
  if (outcome->body_error) {
    reply.answer = make_err(*outcome->body_error);
    co_return reply;
  }
  const std::string& body = outcome->body;
  auto answer = decode_txt_answer(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!answer) {
    reply.answer = make_err(answer.error());
    co_return reply;
  }
  // NXDOMAIN, or NOERROR with an empty answer section, is a definite negative. A NOERROR answer
  // holding only non-TXT records still counts as Answer, with empty txt_records.
  if (answer->rcode == kRcodeNxDomain || (answer->rcode == kRcodeNoError && answer->answer_count == 0)) {
    reply.verdict = Verdict::Negative;
    reply.answer = make_err(negative_text(name));
  } else if (answer->rcode != kRcodeNoError) {
    // Any other response code is a Failure, so the lookup moves on to other servers.
    reply.answer = make_err(fmt::format("DNS-over-HTTPS server answered with response code {}", answer->rcode));
  } else {
    reply.verdict = Verdict::Answer;
    reply.answer = std::move(answer);
  }
  co_return reply;
}

}  // namespace

asio::awaitable<Result<TxtAnswer, std::string>> TxtResolver::lookup_txt(std::string name) const {
  // Encoding first also validates the name, so an empty or malformed name fails before the cache
  // or the network is used.
  auto query = encode_txt_query(name);
  if (!query) co_return make_err(std::move(query).error());
  if (auto hit = state_->cached(name)) co_return std::move(*hit);

  const auto ex = co_await asio::this_coro::executor;
  const auto& servers = state_->servers();
  // This text is returned only when the server list is empty; otherwise it is replaced by the last
  // failure seen.
  std::string last_error = "no DNS-over-HTTPS name server configured";
  for (int attempt = 0; attempt < kDohAttempts; ++attempt) {
    // For example, with five servers in batches of two, each attempt queries servers 0 and 1, then
    // 2 and 3, then 4. It moves to the next batch only when every reply in the current batch was a
    // failure.
    for (std::size_t first = 0; first < servers.size(); first += kDohConcurrentServers) {
      const std::size_t count = std::min(kDohConcurrentServers, servers.size() - first);
      // Each exchange runs as a task of its own that owns its client and inputs; a slower one
      // that loses to a good answer finishes (within the request time-out) without effect,
      // unless the work the lookup belongs to is called off first.
      using Channel = asio::experimental::concurrent_channel<void(asio::error_code, ServerReply)>;
      // Capacity equals the number of tasks, so each try_send finds room even after the lookup has
      // returned and stopped receiving. The shared_ptr keeps the channel alive for those late
      // tasks.
      auto channel = std::make_shared<Channel>(ex, count);
      for (std::size_t i = first; i < first + count; ++i) {
        asio::co_spawn(
            with_current_spans(ex),
            [channel, client = servers[i].client, url = servers[i].url, q = *query, name]() mutable -> asio::awaitable<void> {
              ServerReply reply;
              try {
                reply = co_await exchange(std::move(client), std::move(url), std::move(q), std::move(name));
              } catch (const std::exception& e) {
                // An exception inside an exchange becomes a Failure reply, so the receiving loop
                // still gets one message per task.
                reply.answer = make_err(std::string(e.what()));
              }
              channel->try_send(asio::error_code{}, std::move(reply));
            },
            asio::bind_cancellation_slot(scope_cancellation_slot(ex), asio::detached));
      }
      for (std::size_t got = 0; got < count; ++got) {
        ServerReply reply = co_await channel->async_receive(asio::use_awaitable);
        if (reply.verdict == Verdict::Answer) {
          // Positive answers are cached before returning; negative verdicts below are returned
          // without caching.
          state_->remember(name, *reply.answer);
          co_return std::move(reply.answer);
        }
        if (reply.verdict == Verdict::Negative) co_return std::move(reply.answer);
        last_error = reply.answer.error();
      }
    }
  }
  co_return make_err(std::move(last_error));
}

namespace {

// Native mode uses one client for all servers, with IP-literal URLs and verify_host set to the DoH
// host. The other mode makes one client per server, with a resolve entry mapping the DoH host and
// port to that server's address, so the URL can carry the host name. A server whose client cannot
// be created is left out; in native mode that empties the list.
std::shared_ptr<DohResolverState> build_state(bool native, std::chrono::nanoseconds timeout) {
  const https::NetworkSettings settings = https::network_settings();
  https::ClientOptions options;
  options.default_headers = false;
  options.request_timeout = https::cap_request_timeout(timeout);
  options.read_timeout = options.request_timeout;
  // The connect time-out never exceeds the request time-out.
  options.connect_timeout = std::min(options.connect_timeout, options.request_timeout);
  options.configure_tls = &configure_doh_tls;
  options.max_body_bytes = kDnsAnswerMaxBodyBytes;

  std::vector<NameServer> servers;
  if (native) {
    // IP-literal URLs send no SNI; the host name is verified on the connection instead.
    options.verify_host = settings.doh_host;
    if (auto client = https::HttpClient::create(options)) {
      for (const auto& a : settings.doh_addresses)
        servers.push_back({fmt::format("https://{}:{}/dns-query", host_for_url(a), a.port), *client});
    }
  } else {
    for (const auto& a : settings.doh_addresses) {
      https::ClientOptions per_server = options;
      per_server.resolve = {fmt::format("{}:{}:{}", settings.doh_host, a.port, host_for_url(a))};
      if (auto client = https::HttpClient::create(per_server))
        servers.push_back({fmt::format("https://{}:{}/dns-query", settings.doh_host, a.port), *client});
    }
  }
  return std::make_shared<DohResolverState>(std::move(servers));
}

// Picks the first address without a colon, falling back to the first address of any kind or an
// empty string. It is used only in the log line.
std::string first_ipv4(const https::NetworkSettings& settings) {
  for (const auto& a : settings.doh_addresses)
    if (a.ip.find(':') == std::string::npos) return a.ip;
  return settings.doh_addresses.empty() ? std::string() : settings.doh_addresses.front().ip;
}

}  // namespace

asio::awaitable<DohResolver> create_doh_resolver_native(std::chrono::nanoseconds timeout) {
  KLOG_DEBUG(kTarget, "Creating DNS-over-HTTPS resolver (Cloudflare {})", first_ipv4(https::network_settings()));
  co_return DohResolver{TxtResolver(build_state(true, timeout)), timeout};
}

asio::awaitable<DohResolver> create_doh_resolver_bundled(std::chrono::nanoseconds timeout) {
  KLOG_DEBUG(kTarget, "Creating DNS-over-HTTPS resolver with bundled certs (fallback)");
  co_return DohResolver{TxtResolver(build_state(false, timeout)), timeout};
}

}  // namespace kavro::core::dns
