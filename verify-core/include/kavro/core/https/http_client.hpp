// The library's HTTPS engine: libcurl with OpenSSL, driven by the reactor of the caller's own
// execution context, so that no request ever blocks a thread of the caller's asynchronous
// runtime and none hands off to a thread of its own.
//
// Usage from a coroutine on any asio executor:
//
//   auto client = https::HttpClient::create(https::registry_client_options(10s));
//   https::Outcome r = co_await client->get("https://registry.example/v1/...");
//   if (!r) ... r.error().message ...          // no response (connect, TLS, pin, proxy, time-out)
//   else if (r->body_error) ...                // a response whose body could not be read
//   else ... r->status, r->header("Retry-After"), r->body ...
//
// Each io_context and thread pool gets one engine (a libcurl multi handle whose socket and
// timer callbacks become waits on that context, all on one strand); work on any other kind of
// executor runs its transfers on one io_context of the library's, with a thread of its own.
// Completions are always delivered through the awaiting side's own executor. When the context
// is destroyed, its engine ends every transfer still running there.
//
// Every client trusts only the compiled-in roots (trust.hpp) and reads the proxy variables once,
// when it is built. It keeps one connection pool and TLS session cache per engine it sends
// through, so sequential requests on one runtime share a connection. A request is cancelled
// through asio's per-operation cancellation (e.g. racing it against a timer with
// asio::experimental::awaitable_operators): the awaiting side resumes at once with the error
// "request cancelled", and the engine tears the transfer down. A request never started before
// its client's last copy is dropped still completes: transfers keep their client alive.
//
// A status outside 200-299 that is not a redirect being followed decides the outcome as soon as
// the headers are in: the response comes back with that status, its headers and an empty body,
// and the body is never read, so a failure whose body stalls costs nothing.
//
// A forked child never touches the libcurl objects of the parent's engines (those are left to
// leak): its new contexts get new engines, so it may fork at any moment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "kavro/common/result.hpp"

namespace kavro::core::https {

inline constexpr std::string_view kUserAgent = "KAVROVerify/3.7.0";
inline constexpr std::size_t kMaxBodyBytes = 16u * 1024u * 1024u;
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kMaxRequestTimeout{8000};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kMaxRequestTimeout;  // the whole request
  std::chrono::milliseconds read_timeout = kMaxRequestTimeout;     // longest wait for more data
  std::chrono::seconds idle_connection_timeout{5};                 // pooled connections
  // SHA-256 of the server's end-entity certificate (DER). A pin of any other length matches no
  // certificate. Checked during the handshake, before any request is sent.
  std::optional<std::vector<std::uint8_t>> pin;
  // User-Agent "KAVROVerify/3.7.0" and "Accept: */*" on every request; without them the
  // client sends neither.
  bool default_headers = true;
  // Check the certificate against this name instead of the URL's host. With an IP-literal URL
  // no SNI is sent, yet the name is still verified.
  std::optional<std::string> verify_host;
  // libcurl CURLOPT_RESOLVE entries ("host:port:address"): connect to a fixed address while
  // sending SNI and verifying the URL's host name.
  std::vector<std::string> resolve;
  // Further TLS settings on each new TLS context (versions, suites, groups); returning false
  // fails the connection. Trust and the pin are set up before it runs.
  std::function<bool(SSL_CTX*)> configure_tls;
  std::size_t max_body_bytes = kMaxBodyBytes;
};

// The caller's time-out, at most 8 s: above 8 s gives exactly 8 s; otherwise as given, to the
// millisecond (rounded up, so a positive time-out never becomes 0, which libcurl reads as none).
std::chrono::milliseconds cap_request_timeout(std::chrono::nanoseconds timeout);

// The registry settings: connect 3 s, request and read time-outs min(timeout, 8 s), 5 s idle
// connections, default headers, and the pin when given.
ClientOptions registry_client_options(std::chrono::nanoseconds timeout,
                                      std::optional<std::vector<std::uint8_t>> pin = std::nullopt);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // beside the client's defaults
  std::optional<std::string> body;
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // of the final response only (after redirects), raw value bytes
  std::string body;             // always empty for a status outside 200-299 (never read)
  // Set when the status and headers arrived but the body could not be read whole (time-out,
  // broken connection, larger than the client's limit).
  std::optional<std::string> body_error;

  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

// No response arrived: connection, TLS, pin, proxy or time-out failure, or cancellation.
struct TransportError {
  std::string message;
};

using Outcome = Result<Response, TransportError>;

// The proxies a client uses, read from the environment once (at client construction).
struct ProxySettings {
  std::string https_proxy;  // HTTPS_PROXY, https_proxy, else ALL_PROXY, all_proxy
  std::string http_proxy;   // HTTP_PROXY, http_proxy (not when REQUEST_METHOD is set), else ALL_PROXY
  std::string no_proxy;     // NO_PROXY, no_proxy
  static ProxySettings from_environment();
};

namespace detail {
class ClientCore;
class Transfer;
class Engine;
// The engine that runs transfers for work on `ex`: that of its io_context or thread pool.
std::shared_ptr<Engine> engine_for(const asio::any_io_executor& ex);
// Starts a transfer on the engine for `ex`.
// `done` gets the outcome, and `now`: true when it is called on a thread that runs the context of
// `ex`, from a handler of that context's own (the caller may be resumed right there).
std::shared_ptr<Transfer> start_transfer(std::shared_ptr<ClientCore> core, Request request,
                                         std::function<void(Outcome&&, bool now)> done,
                                         const asio::any_io_executor& ex);
void cancel_transfer(const std::weak_ptr<Transfer>& transfer);

// What the cancellation handler and the completion of one request share. Without a strand, a
// caller's executor may run the cancellation handler on one thread while another delivers the
// completion, which resumes the caller and tears down the cancellation slot holding the handler.
// The handler runs whole under `mutex`, and the completion takes `mutex` before it is delivered,
// so the two never overlap; once `finished` is set a late cancellation does nothing.
struct RequestState {
  std::mutex mutex;
  bool finished = false;
  bool cancel_requested = false;  // before the transfer was attached
  std::weak_ptr<Transfer> transfer;
};
// The cancellation handler's body.
void cancel_request(const std::shared_ptr<RequestState>& state);
// Hands the running transfer to `state`, cancelling it at once if that was asked for already.
// Called with `state->mutex` held.
void attach_transfer(RequestState& state, const std::shared_ptr<Transfer>& transfer);

// Completions waiting to be handed to one execution context. When the context is destroyed
// (e.g. a runtime released while an abandoned request still runs), the gate closes: waiting
// completions are dropped there, while the context still exists, and later ones are ignored.
class CompletionGate {
 public:
  using Deliver = std::function<void(Outcome&&, bool now)>;
  std::uint64_t add(Deliver deliver);
  // `now`: called from a handler of the gate's own context, which cannot go away meanwhile, so
  // the completion is delivered outside the gate's lock and may start the caller's next request
  // at once. Otherwise it is delivered under the lock (close() waits for it) and must only queue
  // work.
  void complete(std::uint64_t id, Outcome&& outcome, bool now);
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Deliver> waiting_;
};
std::shared_ptr<CompletionGate> completion_gate(asio::execution_context& context);
}  // namespace detail

class HttpClient {
 public:
  // Fails with libcurl's description when the client cannot be set up.
  static Result<HttpClient, std::string> create(ClientOptions options);

  const ClientOptions& options() const;
  const ProxySettings& proxies() const;

  // Sends one request. Completion signature void(Outcome). The client may be released while the
  // request runs.
  template <class CompletionToken>
  auto async_send(Request request, CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(Outcome)>(
        [core = core_](auto handler, Request req) mutable {
          using H = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          auto gate = detail::completion_gate(asio::query(ex, asio::execution::context));
          auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
          auto shared = std::make_shared<H>(std::move(handler));
          auto state = std::make_shared<detail::RequestState>();
          // The slot is armed before the transfer starts, and the transfer is attached under the
          // state's lock, which the completion takes too: the caller cannot be resumed while
          // this initiation or a cancellation handler still runs on another thread.
          if (slot.is_connected()) {
            slot.assign([state](asio::cancellation_type) {
              std::shared_ptr<detail::RequestState> keep = state;
              detail::cancel_request(keep);
            });
          }
          std::lock_guard lock(state->mutex);
          const std::uint64_t id = gate->add([shared, work, state](Outcome&& o, bool now) {
            auto resume = [shared, state, o = std::move(o)]() mutable {
              {
                std::lock_guard done(state->mutex);
                state->finished = true;
              }
              std::move(*shared)(std::move(o));
            };
            // From the engine's handler on the caller's own context, the caller continues right
            // here when its executor allows it (a strand it is not in queues it instead);
            // otherwise it is queued on its executor.
            if (now) asio::dispatch(work, std::move(resume));
            else asio::defer(work, std::move(resume));
          });
          auto transfer = detail::start_transfer(
              std::move(core), std::move(req),
              [gate, id](Outcome&& o, bool now) { gate->complete(id, std::move(o), now); },
              asio::any_io_executor(ex));
          detail::attach_transfer(*state, transfer);
        },
        token, std::move(request));
  }

  asio::awaitable<Outcome> send(Request request) const { return async_send(std::move(request), asio::use_awaitable); }
  asio::awaitable<Outcome> get(std::string url) const {
    Request r;
    r.url = std::move(url);
    return send(std::move(r));
  }

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status);
// "404 Not Found"
std::string status_text(std::uint16_t status);

}  // namespace kavro::core::https
