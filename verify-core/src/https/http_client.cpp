#include "kavro/core/https/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <asio/defer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "kavro/common/hex.hpp"
#include "kavro/core/cancellation_scope.hpp"
#include "kavro/core/span_executor.hpp"
#include "kavro/core/https/trust.hpp"

namespace kavro::core::https {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first non-empty variable of `names`, or "".
std::string first_env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return {};
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A copy of `shared` that this client alone uses: libcurl may set verification flags on the
// store a connection ends up with, and no other client or thread may see those writes.
X509StorePtr own_copy(X509_STORE* shared) {
  X509StorePtr copy(X509_STORE_new());
  if (!copy) return nullptr;
  bool complete = true;
  // OpenSSL sorts a store's objects lazily under this lock while other threads verify with it.
  X509_STORE_lock(shared);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(shared);
  for (int i = 0; complete && i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert && X509_STORE_add_cert(copy.get(), cert) != 1) complete = false;
  }
  X509_STORE_unlock(shared);
  return complete ? std::move(copy) : nullptr;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Small public helpers

std::chrono::milliseconds cap_request_timeout(std::chrono::nanoseconds timeout) {
  if (timeout > kMaxRequestTimeout) return kMaxRequestTimeout;
  if (timeout <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds(1);
  return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

ClientOptions registry_client_options(std::chrono::nanoseconds timeout, std::optional<std::vector<std::uint8_t>> pin) {
  ClientOptions o;
  o.request_timeout = cap_request_timeout(timeout);
  o.read_timeout = o.request_timeout;
  o.pin = std::move(pin);
  return o;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

ProxySettings ProxySettings::from_environment() {
  ProxySettings p;
  const std::string all = first_env({"ALL_PROXY", "all_proxy"});
  p.https_proxy = first_env({"HTTPS_PROXY", "https_proxy"});
  if (p.https_proxy.empty()) p.https_proxy = all;
  // Under CGI, HTTP_PROXY can come from a client's "Proxy:" request header, so it is not trusted.
  if (!std::getenv("REQUEST_METHOD")) p.http_proxy = first_env({"HTTP_PROXY", "http_proxy"});
  if (p.http_proxy.empty()) p.http_proxy = all;
  p.no_proxy = first_env({"NO_PROXY", "no_proxy"});
  return p;
}

std::string_view reason_phrase(std::uint16_t s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(std::uint16_t status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

namespace detail {

// ----------------------------------------------------------------------------------------------
// Fork generations. A forked child starts a new generation: everything an older generation made
// (engines, their libcurl handles, the fallback context) belongs to the parent's threads, which
// the child does not have, so the child never touches it again; it leaks there.

std::atomic<std::uint64_t> g_generation{1};

// Guards the library's own context for executors without a reactor the engine can drive.
std::mutex& fallback_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

void watch_forks_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The fallback lock is held across fork so that the child never sees it taken.
    fallback_mutex();
    pthread_atfork([] { fallback_mutex().lock(); }, [] { fallback_mutex().unlock(); },
                   [] {
                     g_generation.fetch_add(1);
                     fallback_mutex().unlock();
                   });
  });
}

std::uint64_t current_generation() { return g_generation.load(); }

// Kept reachable, never freed: engines a forked child abandoned with their parent's objects.
void abandon(std::shared_ptr<Engine> engine) {
  static std::mutex* mutex = new std::mutex();
  static auto* kept = new std::vector<std::shared_ptr<Engine>>();
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(engine));
}

// ----------------------------------------------------------------------------------------------
// One client: its settings, the proxies read at construction and its trust. Its connection
// pools (connections, TLS sessions, DNS cache) live in the engines it sends through, one per
// engine, made, used and freed under that engine's lock.

std::atomic<std::uint64_t> g_next_client_id{1};

class ClientCore {
 public:
  const std::uint64_t id = g_next_client_id.fetch_add(1);
  ClientOptions options;
  ProxySettings proxies;
  X509StorePtr store;  // the trusted roots when the client was built; this client's own copy

  void used_by(const std::shared_ptr<Engine>& engine) {
    std::lock_guard lock(mutex_);
    engines_.push_back(engine);
  }
  ~ClientCore();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Engine>> engines_;
};

// A socket libcurl asked to have watched. The reactor watches a duplicate the engine owns, never
// libcurl's own number: libcurl closes a socket that is still connecting without a word to the
// engine, and the system may give that number out again at once, to anything in the process.
// Every registration, removal and close the engine makes is thus on a descriptor of its own.
struct Watch {
  // Null when the socket cannot be duplicated or registered.
  static std::shared_ptr<Watch> make(const asio::any_io_executor& ex, curl_socket_t s) {
    const int own = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    try {
      return std::make_shared<Watch>(ex, s, own);
    } catch (const std::exception&) {
      ::close(own);
      return nullptr;
    }
  }
  Watch(const asio::any_io_executor& ex, curl_socket_t s, int own) : fd(s), descriptor(ex, own) {}
  const curl_socket_t fd;                     // libcurl's number for the socket
  asio::posix::stream_descriptor descriptor;  // the engine's duplicate
  int wanted = 0;                             // CURL_POLL_IN and CURL_POLL_OUT bits
  bool reading = false;                       // a wait for each direction is queued
  bool writing = false;
  bool gone = false;    // released from the reactor
  bool parked = false;  // a connection libcurl keeps open but does not watch now (idle in a pool)
  std::uint64_t round = 0;  // waits queued before the last park or re-registration no longer count
  bool out_registered = false;  // the reactor watches the socket for writing too (it never stops)
};

// An easy handle kept between one client's transfers, set up with the client's settings; `https`
// says which scheme its redirect protocols and proxy were last set for.
struct Handle {
  CURL* easy = nullptr;
  bool https = false;
};

// One libcurl multi handle driven by the reactor of one execution context: libcurl's socket and
// timer callbacks become waits on that context, so a transfer runs on the caller's own threads
// and its completion needs no hand-off between threads. Everything that touches the multi handle,
// its transfers and its pools runs under `mutex_`, held only while libcurl does non-blocking
// work: a readiness handler acts in the reactor's own completion, with no further turn of the
// context as a strand would take.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(const asio::any_io_executor& ex)
      : generation_(current_generation()), ex_(ex), timer_(std::in_place, ex) {
    multi_ = curl_multi_init();
    if (!multi_) throw std::bad_alloc();
    // At most one idle connection per pool; each client's pool is its own share.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::uint64_t generation() const { return generation_; }

  // Runs `f` here, under the engine's lock; false, without running it, once the engine has shut
  // down or belongs to a parent process. Called by work on the engine's own context, which
  // cannot be destroyed meanwhile.
  template <class F>
  bool run(F&& f) {
    {
      std::lock_guard lock(life_);
      if (!open_ || generation_ != current_generation()) return false;
    }
    locked(std::forward<F>(f), false);
    return true;
  }
  // The same, later, on the engine's context: from any thread, whatever it holds.
  template <class F>
  void post(F f) {
    std::lock_guard lock(life_);
    if (!open_ || generation_ != current_generation()) return;
    asio::post(ex_, [self = shared_from_this(), f = std::move(f)]() mutable {
      self->locked([&] {
        if (!self->stopping_) f();
      }, false);
    });
  }

  const asio::any_io_executor& executor() const { return ex_; }

  // Under the lock from here on, unless said otherwise.
  // Starts `t` unless it was cancelled first.
  void start(const std::shared_ptr<Transfer>& t);
  // libcurl's socket open and close callbacks for connections of this engine's transfers.
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t fd);
  // Takes a cancelled transfer out of the multi handle and frees it.
  void abandon_transfer(const std::shared_ptr<Transfer>& t);
  // Frees the pool of a client that is gone.
  void drop_pool(std::uint64_t client_id) {
    auto it = pools_.find(client_id);
    if (it == pools_.end()) return;
    free_pool(it->second);
    pools_.erase(it);
  }

  // The execution context is going away; none of its threads runs a handler any more. Every
  // transfer still running ends here without completing (their callers' contexts have closed).
  void shutdown();

 private:
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);

  // Runs `f` under the lock, then hands over the outcome of every transfer it finished, once the
  // lock is released: their callers may start their next requests from there. `on_context`:
  // `f` runs in a handler of the engine's own context, so the last of them may be handed over
  // on this thread at once (the others are queued); otherwise all are queued.
  template <class F>
  void locked(F&& f, bool on_context);

  // Hands readiness (or the time-out, with CURL_SOCKET_TIMEOUT) to libcurl, then finishes every
  // transfer that ended.
  // `acted`: the socket the readiness came from, watched again afterwards.
  void act(curl_socket_t s, int events, const std::shared_ptr<Watch>& acted = nullptr);
  // Queues a wait for each direction libcurl wants of `w` that has none queued.
  void queue_waits(const std::shared_ptr<Watch>& w);
  // One direction: `pending` is the watch's flag for it, `ready` what libcurl is told.
  void queue_wait(const std::shared_ptr<Watch>& w, bool Watch::*pending,
                  asio::posix::stream_descriptor::wait_type type, int ready);
  // Out of the reactor, its waits aborted, its duplicate closed (libcurl's socket stays open).
  void unregister(Watch& w);
  // unregister, and out of watches_.
  void forget(Watch& w);
  void park(Watch& w);
  // A parked socket is kept only once libcurl confirms (keep_parked) that the connection went
  // back to its pool; others left parked by the last call into libcurl are forgotten.
  void keep_parked(curl_socket_t kept);
  void settle_parking();
  void settle_timer();

  const std::uint64_t generation_;
  std::mutex life_;
  bool open_ = true;  // under life_

  const asio::any_io_executor ex_;  // the context's own, plain executor
  std::mutex mutex_;
  // Under mutex_ from here on.
  std::optional<asio::steady_timer> timer_;
  bool timer_armed_ = false;  // a wait is queued on timer_
  bool timer_due_ = false;    // libcurl has a time-out set
  bool starting_ = false;     // inside start(), adding a handle
  bool kick_ = false;         // libcurl asked to act at once while starting_
  bool settle_later_ = false;   // settle_timer() waits until the outcomes are handed over
  bool settle_skipped_ = false;  // and was called meanwhile
  bool stopping_ = false;     // in shutdown(): libcurl's callbacks change nothing
  // Connection sockets libcurl opened through on_open and has not closed through on_close.
  std::unordered_set<curl_socket_t> connections_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // Parked by the call into libcurl now running, not yet known to be in a pool.
  std::vector<std::shared_ptr<Watch>> parking_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // Ended by the call into libcurl now running; handed over once the lock is released.
  std::vector<std::shared_ptr<Transfer>> finished_;
  // One client's connections, TLS sessions and DNS cache on this engine, and the easy handle of
  // its last finished transfer, kept with the client's settings to be used again: making and
  // setting up one costs more than the rest of a request's set-up.
  struct Pool {
    CURLSH* share = nullptr;
    Handle idle;
  };
  static void free_pool(Pool& pool) {
    if (pool.idle.easy) curl_easy_cleanup(pool.idle.easy);
    // A share still in use (it cannot be: transfers keep their client alive) is left alone.
    curl_share_cleanup(pool.share);
  }
  Pool* pool_for(ClientCore& core);
  // Keeps the easy handle of `t` as its pool's idle one, or frees it.
  void recycle(Transfer& t);
  std::unordered_map<std::uint64_t, Pool> pools_;  // by client id
};

ClientCore::~ClientCore() {
  // Each pool is freed by the engine that uses it; a shut-down engine freed its pools already,
  // and one of a parent process is never touched.
  for (const auto& weak : engines_) {
    if (auto e = weak.lock()) e->post([e, id = id] { e->drop_pool(id); });
  }
}

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // `same_context`: the engine runs on the context the caller is to be resumed on.
  Transfer(std::shared_ptr<ClientCore> core, Request req, std::function<void(Outcome&&, bool)> done,
           std::shared_ptr<Engine> engine, bool same_context)
      : engine_(std::move(engine)),
        core_(std::move(core)),
        request_(std::move(req)),
        done_(std::move(done)),
        same_context_(same_context) {}
  ~Transfer() {
    if (headers_) curl_slist_free_all(headers_);
    if (resolve_) curl_slist_free_all(resolve_);
  }

  // Exactly once, from whichever side gets there first. `on_context`: called in a handler of
  // the engine's own context, holding no lock.
  void complete(Outcome&& o, bool on_context = false) {
    if (completed_.exchange(true)) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(o), on_context && same_context_);
  }
  // The outcome settle() stored.
  void complete_settled(bool on_context) {
    if (settled_) complete(std::move(*settled_), on_context);
  }
  bool completed() const { return completed_.load(); }
  // Under its engine's lock: the handle is no longer in the multi; free it.
  void release() {
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  // Under its engine's lock: the handle is no longer in the multi; the caller takes it.
  CURL* take_easy() { return std::exchange(easy_, nullptr); }

  // Under its engine's lock: sets up the request on `handle` (one of this client's kept ones, or a
  // new one when it has none) and hands it to `multi`. False when it could not start (and has
  // completed with the reason).
  bool begin(CURLM* multi, CURLSH* pool, Handle handle, Engine* engine);
  // Under its engine's lock, once the handle is out of the multi: clears this request from it,
  // to be kept for the client's next one.
  void forget(CURL* h);
  bool https() const { return https_; }
  // Under its engine's lock: the transfer ended with `code`; stores its outcome, to be handed
  // over (complete_settled) once the lock is released.
  void settle(CURLcode code);

  ClientCore& core() const { return *core_; }
  CURL* easy() const { return easy_; }
  // The engine that runs (or was to run) this transfer.
  const std::shared_ptr<Engine> engine_;

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  // The client's settings, on a new handle.
  void configure(CURL* h, CURLSH* pool, Engine* engine) const;

  std::shared_ptr<ClientCore> core_;
  Request request_;
  std::function<void(Outcome&&, bool)> done_;
  const bool same_context_;
  std::atomic<bool> completed_{false};
  std::optional<Outcome> settled_;

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool https_ = false;
  bool custom_method_ = false;  // CURLOPT_CUSTOMREQUEST is set
  Response response_;
  bool status_seen_ = false;
  bool headers_done_ = false;  // the blank line after the headers of a final (non-1xx) response
  bool failure_status_ = false;  // a final failure status: decided at the headers, body not read
  bool body_too_large_ = false;
};

template <class F>
void Engine::locked(F&& f, bool on_context) {
  std::shared_ptr<Transfer> last;
  std::vector<std::shared_ptr<Transfer>> rest;
  bool settle = false;
  {
    std::lock_guard lock(mutex_);
    // A caller handed its outcome here may start its next request at once: the time-out
    // wait is left as it is until then, rather than cancelled now and armed again.
    settle_later_ = on_context;
    std::forward<F>(f)();
    settle_later_ = false;
    settle = std::exchange(settle_skipped_, false);
    if (!finished_.empty()) {
      last = std::move(finished_.back());
      finished_.pop_back();
      if (!finished_.empty()) rest = std::move(finished_);
      finished_.clear();
    }
  }
  for (const auto& t : rest) t->complete_settled(false);
  if (last) last->complete_settled(on_context);
  if (settle) {
    std::lock_guard lock(mutex_);
    if (!stopping_) settle_timer();
  }
}

Engine::Pool* Engine::pool_for(ClientCore& core) {
  if (auto it = pools_.find(core.id); it != pools_.end()) return &it->second;
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  // Only this engine touches the pool, under its lock, so it needs no lock callbacks.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      curl_share_cleanup(share);
      return nullptr;
    }
  }
  Pool* pool = &pools_.emplace(core.id, Pool{share, {}}).first->second;
  core.used_by(shared_from_this());
  return pool;
}

void Engine::recycle(Transfer& t) {
  CURL* easy = t.take_easy();
  if (!easy) return;
  auto it = pools_.find(t.core().id);
  if (it != pools_.end() && !it->second.idle.easy) {
    t.forget(easy);
    it->second.idle = Handle{easy, t.https()};
    return;
  }
  curl_easy_cleanup(easy);
}

void Engine::start(const std::shared_ptr<Transfer>& t) {
  if (t->completed()) return;  // cancelled before it started
  Pool* pool = pool_for(t->core());
  if (!pool) {
    t->complete(make_err(TransportError{"error sending request: cannot create a connection pool"}));
    return;
  }
  // Adding the handle asks for a time-out of 0 (on_timer): the transfer begins right here, so
  // the request is on its way before the caller's coroutine even suspends.
  starting_ = true;
  const bool added = t->begin(multi_, pool->share, std::exchange(pool->idle, Handle{}), this);
  starting_ = false;
  const bool kick = std::exchange(kick_, false);
  if (!added) return;
  active_.emplace(t->easy(), t);
  if (kick) act(CURL_SOCKET_TIMEOUT, 0);
}

void Engine::abandon_transfer(const std::shared_ptr<Transfer>& t) {
  if (CURL* easy = t->easy()) {
    if (active_.erase(easy) != 0) curl_multi_remove_handle(multi_, easy);
  }
  t->release();
  settle_parking();  // a transfer cut short never leaves its connection in the pool
}

void Engine::act(curl_socket_t s, int events, const std::shared_ptr<Watch>& acted) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    // The socket of the connection the transfer left in its pool, if it left one.
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK && kept != CURL_SOCKET_BAD) keep_parked(kept);
    curl_multi_remove_handle(multi_, easy);
    t->settle(code);
    recycle(*t);
    finished_.push_back(std::move(t));
  }
  settle_parking();
  if (acted) queue_waits(acted);
  settle_timer();
}

void Engine::keep_parked(curl_socket_t kept) {
  std::erase_if(parking_, [kept](const std::shared_ptr<Watch>& w) { return w->fd == kept; });
}

void Engine::settle_parking() {
  // Only a connection in a pool is sure to be closed through on_close: one dropped while it was
  // still connecting may already be closed, its number free for anyone. (A watch used again
  // meanwhile is no longer parked.)
  for (const auto& w : parking_) {
    if (w->parked && !w->gone) forget(*w);
  }
  parking_.clear();
}

void Engine::settle_timer() {
  // A wait left queued when libcurl has nothing due would come early, which is harmless while
  // transfers run; with none left it would hold a host's io_context::run() until it fires.
  if (settle_later_) {
    settle_skipped_ = true;
    return;
  }
  if (timer_ && timer_armed_ && !timer_due_ && active_.empty()) {
    timer_armed_ = false;
    timer_->cancel();
  }
}

void Engine::queue_waits(const std::shared_ptr<Watch>& w) {
  // libcurl expects readiness reported for as long as it lasts, and the reactor reports edges.
  // Nothing is lost between the two: queuing a wait on a socket with none queued has the reactor
  // re-read the socket's readiness (epoll_ctl MOD), so readiness that came before the wait, or
  // data libcurl's last read left behind, completes it at once. A wait still queued has not
  // missed an edge.
  if (w->gone || w->parked) return;
  if (w->wanted & CURL_POLL_IN) queue_wait(w, &Watch::reading, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
  if (w->wanted & CURL_POLL_OUT) {
    queue_wait(w, &Watch::writing, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
    w->out_registered = true;
  }
}

void Engine::queue_wait(const std::shared_ptr<Watch>& w, bool Watch::*pending,
                        asio::posix::stream_descriptor::wait_type type, int ready) {
  if ((*w).*pending) return;
  (*w).*pending = true;
  w->descriptor.async_wait(type, [self = shared_from_this(), w, pending, ready, round = w->round](std::error_code ec) {
    self->locked([&] {
      if (round != w->round) return;
      (*w).*pending = false;
      if (ec != asio::error::operation_aborted && !w->gone && !self->stopping_)
        self->act(w->fd, ec ? CURL_CSELECT_ERR : ready, w);
    }, true);
  });
}

void Engine::park(Watch& w) {
  w.parked = true;
  w.wanted = 0;
  ++w.round;
  w.reading = w.writing = false;
  std::error_code ignored;
  w.descriptor.cancel(ignored);
}

curl_socket_t Engine::on_open(void* self, curlsocktype, curl_sockaddr* address) {
  auto* e = static_cast<Engine*>(self);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (!e->stopping_) {
    e->connections_.insert(fd);
    // A watch still under this number is one of a socket libcurl closed without telling.
    if (auto it = e->watches_.find(fd); it != e->watches_.end()) e->forget(*it->second);
  }
  return fd;
}

int Engine::on_close(void* self, curl_socket_t fd) {
  auto* e = static_cast<Engine*>(self);
  e->connections_.erase(fd);
  // Its watch goes while the number is still this socket's, so that a socket opened later
  // under the number is never taken for it.
  if (!e->stopping_) {
    if (auto it = e->watches_.find(fd); it != e->watches_.end()) e->forget(*it->second);
  }
  return ::close(fd);
}

void Engine::unregister(Watch& w) {
  w.gone = true;
  std::error_code ignored;
  w.descriptor.close(ignored);  // its waits end with operation_aborted
}

void Engine::forget(Watch& w) {
  unregister(w);
  if (auto it = watches_.find(w.fd); it != watches_.end() && it->second.get() == &w) watches_.erase(it);
}

int Engine::on_socket(CURL*, curl_socket_t s, int what, void* self, void* socketp) {
  auto* e = static_cast<Engine*>(self);
  if (e->stopping_) return 0;  // every watch is released already
  auto it = e->watches_.find(s);
  std::shared_ptr<Watch> w = it != e->watches_.end() && it->second.get() == socketp ? it->second : nullptr;
  if (what == CURL_POLL_REMOVE) {
    // A connection going idle in its pool stays in the reactor, to be watched again when it is
    // used next (libcurl tells on_close before it closes one), once libcurl confirms it is in the
    // pool (settle_parking); any other socket leaves now.
    if (w && e->connections_.contains(s)) {
      e->park(*w);
      e->parking_.push_back(w);
    } else if (w) {
      e->forget(*w);
    }
    return 0;
  }
  if (!w && it != e->watches_.end() && it->second->parked && e->connections_.contains(s)) {
    // The same connection, used again (its number cannot have been given out meanwhile: it
    // is still open).
    w = it->second;
    w->parked = false;
    curl_multi_assign(e->multi_, s, w.get());
  }
  if (!w) {
    // A socket new to libcurl. A watch left under its number belongs to a socket closed
    // without notice, whose number the system has given out again.
    if (it != e->watches_.end()) e->forget(*it->second);
    w = Watch::make(e->ex_, s);
    if (!w) return -1;  // fails the transfers of this multi handle
    e->watches_.emplace(s, w);
    curl_multi_assign(e->multi_, s, w.get());
  }
  if (what == CURL_POLL_IN && w->out_registered && !w->writing) {
    // Once a socket has been waited on for writing, the reactor keeps reporting it writable,
    // and each wait for reading on it (which re-arms the socket) wakes the context for nothing.
    // Written once (a connection set up), a connection is registered afresh for reading only.
    ++w->round;
    w->reading = false;
    std::error_code ignored;
    w->descriptor.cancel(ignored);
    const int own = w->descriptor.release();
    try {
      w->descriptor = asio::posix::stream_descriptor(e->ex_, own);
    } catch (const std::exception&) {
      ::close(own);
      e->forget(*w);
      return -1;
    }
    w->out_registered = false;
  }
  w->wanted = what;
  e->queue_waits(w);
  return 0;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* e = static_cast<Engine*>(self);
  if (e->stopping_ || !e->timer_) return 0;  // shutting down
  if (timeout_ms < 0) {
    // Nothing due. A wait left queued would come early, which is harmless while transfers run;
    // with none left it would hold a host's io_context::run() until it fires.
    e->timer_due_ = false;
    e->settle_timer();
    return 0;
  }
  // libcurl may not be called back into from here: even a time-out of 0 waits for the next turn.
  if (timeout_ms == 0) {
    if (e->starting_) {
      e->kick_ = true;  // start() acts as soon as the handle is in
      return 0;
    }
    asio::defer(e->ex_, [self = e->shared_from_this()] {
      self->locked([&] {
        if (!self->stopping_) self->act(CURL_SOCKET_TIMEOUT, 0);
      }, true);
    });
    return 0;
  }
  // libcurl moves its next time-out with nearly every step of a transfer. Early is harmless (it
  // looks at its own clocks and names the next one), so the wait is only ever brought forward:
  // re-arming costs a system call each time.
  e->timer_due_ = true;
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (e->timer_armed_ && e->timer_->expiry() <= due) return 0;
  e->timer_armed_ = true;
  e->timer_->expires_at(due);  // a wait already queued ends with operation_aborted
  e->timer_->async_wait([self = e->shared_from_this()](std::error_code ec) {
    if (ec) return;
    self->locked([&] {
      if (self->stopping_) return;
      self->timer_armed_ = false;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    }, true);
  });
  return 0;
}

void Engine::shutdown() {
  {
    std::lock_guard lock(life_);
    open_ = false;
  }
  // A parent's engine in a forked child: its libcurl objects are the parent's; leave them.
  if (generation_ != current_generation()) return;
  std::lock_guard lock(mutex_);
  stopping_ = true;
  // Every watch leaves the reactor, its duplicate closed, before libcurl closes its sockets.
  for (auto& [fd, w] : watches_) unregister(*w);
  watches_.clear();
  parking_.clear();
  timer_.reset();
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    t->release();
  }
  active_.clear();
  for (auto& [id, pool] : pools_) free_pool(pool);
  pools_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

namespace {

// One engine per execution context, shut down with it.
class EngineService : public asio::execution_context::service {
 public:
  using key_type = EngineService;
  static asio::execution_context::id id;
  explicit EngineService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<Engine> engine(const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    if (engine_ && engine_->generation() != current_generation()) abandon(std::move(engine_));
    if (!engine_) engine_ = std::make_shared<Engine>(ex);
    return engine_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<Engine> e;
    {
      std::lock_guard lock(mutex_);
      e = std::move(engine_);
    }
    if (e) e->shutdown();
  }
  std::mutex mutex_;
  std::shared_ptr<Engine> engine_;
};
asio::execution_context::id EngineService::id;

// Contexts that are neither an io_context nor a thread pool have no reactor of their own to
// run transfers on: theirs run on one context of the library's, with a thread of its own.
class FallbackContext {
 public:
  static asio::io_context& get() {
    static FallbackContext* current = nullptr;
    static std::uint64_t generation = 0;
    std::lock_guard lock(fallback_mutex());
    // Never destroyed: transfers may still run while static objects are torn down at exit. A
    // forked child has the parent's context without its thread and starts its own.
    if (!current || generation != current_generation()) {
      current = new FallbackContext();
      generation = current_generation();
    }
    return current->io_;
  }

 private:
  FallbackContext() : work_(asio::make_work_guard(io_)) {
    std::thread([this] { io_.run(); }).detach();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

}  // namespace

// The io_context or thread pool whose executor `ex` is, looked at through the library's own
// executor layers (log spans, strands, cancellation scopes); null for any other.
template <class Context, class Bits, Bits... bits>
Context* context_behind(const asio::any_io_executor& ex, std::integer_sequence<Bits, bits...>) {
  Context* found = nullptr;
  const auto try_one = [&]<Bits b>() {
    using Ex = typename Context::template basic_executor_type<std::allocator<void>, b>;
    if (ex.target_type() != typeid(Ex)) return false;
    found = &ex.target<Ex>()->context();
    return true;
  };
  (void)(try_one.template operator()<bits>() || ...);
  return found;
}

asio::any_io_executor innermost(asio::any_io_executor ex) {
  using Strand = asio::strand<asio::any_io_executor>;
  for (;;) {
    if (!ex) return ex;
    const std::type_info& type = ex.target_type();
    if (type == typeid(SpanExecutor)) ex = ex.target<SpanExecutor>()->inner();
    else if (type == typeid(Strand)) ex = ex.target<Strand>()->get_inner_executor();
    else if (type == typeid(ScopeExecutor)) ex = ex.target<ScopeExecutor>()->inner();
    else return ex;
  }
}

std::shared_ptr<Engine> engine_for(const asio::any_io_executor& ex) {
  watch_forks_once();
  const asio::any_io_executor base = innermost(ex);
  if (auto* io = context_behind<asio::io_context>(base, std::make_integer_sequence<std::uintptr_t, 8>()))
    return asio::use_service<EngineService>(*io).engine(io->get_executor());
  if (auto* pool = context_behind<asio::thread_pool>(base, std::make_integer_sequence<unsigned int, 8>()))
    return asio::use_service<EngineService>(*pool).engine(pool->get_executor());
  asio::io_context& fallback = FallbackContext::get();
  return asio::use_service<EngineService>(fallback).engine(fallback.get_executor());
}

namespace {

int pin_ex_index() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Depth 0 only: the end-entity certificate's DER digest must equal the pin. Runs inside the
// handshake, so a mismatch aborts it before any request is written.
int verify_with_pin(int preverify_ok, X509_STORE_CTX* x) {
  if (!preverify_ok) return 0;
  if (X509_STORE_CTX_get_error_depth(x) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 0;
  const auto* core = static_cast<const ClientCore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pin_ex_index()));
  if (!core || !core->options.pin) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(x);
  unsigned char* der = nullptr;
  const int len = cert ? i2d_X509(cert, &der) : -1;
  bool match = false;
  if (len > 0) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(len), digest);
    const auto& pin = *core->options.pin;
    match = pin.size() == SHA256_DIGEST_LENGTH && constant_time_equal(pin, std::span<const std::uint8_t>(digest, sizeof digest));
  }
  OPENSSL_free(der);
  if (!match) X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return match ? 1 : 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* core = static_cast<ClientCore*>(user);
  // Replace whatever libcurl loaded: only this client's roots count (libcurl's store cache is
  // off, so nothing brings another client's store back in).
  SSL_CTX_set1_cert_store(ctx, core->store.get());
  SSL_CTX_set_ex_data(ctx, pin_ex_index(), core);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_with_pin);
  if (core->options.verify_host) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, core->options.verify_host->c_str(), 0) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (core->options.configure_tls && !core->options.configure_tls(ctx)) return CURLE_SSL_CIPHER;
  return CURLE_OK;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

const char* user_agent_header() {
  static const std::string header = "User-Agent: " + std::string(kUserAgent);
  return header.c_str();
}

std::string describe(CURLcode code, const char* errbuf) {
  std::string msg = "error sending request: ";
  msg += curl_easy_strerror(code);
  // libcurl's detail names the address and port for connection failures; the general text is
  // enough there and keeps port digits out of messages that callers scan.
  if (errbuf[0] && code != CURLE_COULDNT_CONNECT && code != CURLE_COULDNT_RESOLVE_HOST &&
      code != CURLE_COULDNT_RESOLVE_PROXY) {
    msg += ": ";
    msg += errbuf;
  }
  return msg;
}

}  // namespace

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  if (t->response_.body.size() + len > t->core_->options.max_body_bytes) {
    t->body_too_large_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response_.body.append(data, len);
  return len;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with_ci(line, "HTTP/")) {
    // A new response (after a 1xx or a redirect): only the final one's headers count.
    t->response_.headers.clear();
    t->response_.body.clear();
    t->status_seen_ = true;
    t->headers_done_ = false;
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;
    t->headers_done_ = true;
    // libcurl follows a 3xx that names a Location; any other status outside 200-299 is the
    // answer, and its body is of no use to anyone: stop here rather than wait for it.
    const bool followed = code >= 300 && code < 400 && t->response_.header("Location");
    if (code > 299 && !followed) {
      t->failure_status_ = true;
      return 0;  // ends the transfer (and its connection) without reading the body
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response_.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

void Transfer::configure(CURL* h, CURLSH* pool, Engine* engine) const {
  const ClientOptions& o = core_->options;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The engine opens and closes connection sockets itself, so that it knows which numbers are
  // still the same socket while their connections wait in a pool.
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, Engine::on_open);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, engine);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, Engine::on_close);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, engine);
  curl_easy_setopt(h, CURLOPT_SHARE, pool);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.request_timeout.count()));
  // The read time-out: no byte for that long ends the transfer (libcurl counts whole seconds).
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>(1, (o.read_timeout.count() + 999) / 1000)));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_connection_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  // Trust: only the library's roots, installed in on_ssl_ctx; no CA file or directory of the
  // system (libcurl's built-in defaults) is ever read.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  // libcurl would otherwise keep the first store it builds on the multi handle for a day and
  // give it to every later connection of every client, whatever roots those clients were built
  // with; each client's trust is its own store, installed in on_ssl_ctx.
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // Only the roots anchor a chain, never an intermediate that happens to be in the store.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.verify_host ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, core_.get());
  curl_easy_setopt(h, CURLOPT_NOPROXY, core_->proxies.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
}

void Transfer::forget(CURL* h) {
  // No pointer into a finished transfer stays on a handle kept for the next one, and nothing of
  // this request (its method, body or headers) carries over to it.
  curl_easy_setopt(h, CURLOPT_PRIVATE, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (resolve_) curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  if (request_.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  }
  if (custom_method_) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
}

bool Transfer::begin(CURLM* multi, CURLSH* pool, Handle handle, Engine* engine) {
  easy_ = handle.easy;
  if (!easy_) {
    easy_ = curl_easy_init();
    if (!easy_) {
      complete(make_err(TransportError{"error sending request: cannot create a transfer"}));
      return false;
    }
    configure(easy_, pool, engine);
  }
  const ClientOptions& o = core_->options;
  https_ = starts_with_ci(request_.url, "https://");
  CURL* h = easy_;
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str());
  // Proxies as read when the client was built; "" stops libcurl from reading the environment.
  const std::string& proxy = https_ ? core_->proxies.https_proxy : core_->proxies.http_proxy;
  // The user agent: through a proxy libcurl's own setting, which its CONNECT request carries
  // too; otherwise a header of the request, which libcurl writes out once instead of twice.
  const bool agent_header = o.default_headers && proxy.empty() &&
                            std::none_of(request_.headers.begin(), request_.headers.end(),
                                         [](const Header& hd) { return iequals(hd.name, "User-Agent"); });
  if (!handle.easy || handle.https != https_) {
    // From an https base, redirects stay on https.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_ ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    const bool agent_setting = o.default_headers && !proxy.empty();
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent_setting ? std::string(kUserAgent).c_str() : nullptr);
  }
  for (const auto& r : o.resolve) resolve_ = curl_slist_append(resolve_, r.c_str());
  if (resolve_) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_);

  if (agent_header) headers_ = curl_slist_append(headers_, user_agent_header());
  // With the default headers, libcurl sends "Accept: */*" itself unless the request names its own.
  if (!o.default_headers) headers_ = curl_slist_append(headers_, "Accept:");
  for (const auto& hd : request_.headers) headers_ = curl_slist_append(headers_, (hd.name + ": " + hd.value).c_str());
  if (request_.body) {
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body->data());
    custom_method_ = request_.method != "POST";
  } else {
    custom_method_ = request_.method != "GET";
  }
  if (custom_method_) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);

  const CURLMcode mc = curl_multi_add_handle(multi, h);
  if (mc != CURLM_OK) {
    release();
    complete(make_err(TransportError{std::string("error sending request: ") + curl_multi_strerror(mc)}));
    return false;
  }
  return true;
}

void Transfer::settle(CURLcode code) {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (failure_status_) {
    response_.status = static_cast<std::uint16_t>(status);
    response_.body.clear();
    settled_.emplace(std::move(response_));
    return;
  }
  if (code == CURLE_OK) {
    response_.status = static_cast<std::uint16_t>(status);
    settled_.emplace(std::move(response_));
    return;
  }
  const bool redirect_pending = status >= 300 && status < 400 && response_.header("Location");
  // An announced length above the limit is refused while the headers are read.
  if ((headers_done_ || code == CURLE_FILESIZE_EXCEEDED) && status >= 200 && status <= 999 && !redirect_pending) {
    // The response arrived; only its body failed.
    response_.status = static_cast<std::uint16_t>(status);
    if (body_too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
      response_.body_error = "error reading response body: larger than " +
                             std::to_string(core_->options.max_body_bytes) + " bytes";
    } else {
      response_.body_error = "error reading response body: " + std::string(curl_easy_strerror(code));
    }
    response_.body.clear();
    settled_.emplace(std::move(response_));
    return;
  }
  settled_.emplace(make_err(TransportError{describe(code, errbuf_)}));
}


std::shared_ptr<Transfer> start_transfer(std::shared_ptr<ClientCore> core, Request request,
                                         std::function<void(Outcome&&, bool)> done,
                                         const asio::any_io_executor& ex) {
  std::shared_ptr<Engine> engine = engine_for(ex);
  const bool same_context =
      &asio::query(engine->executor(), asio::execution::context) == &asio::query(ex, asio::execution::context);
  auto t = std::make_shared<Transfer>(std::move(core), std::move(request), std::move(done), engine, same_context);
  if (!engine->run([&] { engine->start(t); }))
    t->complete(make_err(TransportError{"error sending request: the context it was sent from has shut down"}));
  return t;
}

void cancel_transfer(const std::weak_ptr<Transfer>& weak) {
  auto t = weak.lock();
  if (!t || t->completed()) return;
  t->complete(make_err(TransportError{"request cancelled"}));
  t->engine_->post([t] { t->engine_->abandon_transfer(t); });
}

void cancel_request(const std::shared_ptr<RequestState>& state) {
  std::lock_guard lock(state->mutex);
  if (state->finished) return;
  if (state->transfer.expired()) {
    state->cancel_requested = true;  // the initiation, which holds the lock, attaches it next
    return;
  }
  cancel_transfer(state->transfer);
}

void attach_transfer(RequestState& state, const std::shared_ptr<Transfer>& transfer) {
  state.transfer = transfer;
  if (state.cancel_requested) cancel_transfer(state.transfer);
}

std::uint64_t CompletionGate::add(Deliver deliver) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  if (open_) waiting_.emplace(id, std::move(deliver));
  return id;
}

void CompletionGate::complete(std::uint64_t id, Outcome&& outcome, bool now) {
  Deliver deliver;
  {
    std::unique_lock lock(mutex_);
    if (!open_) return;
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    if (!now) {
      // Delivered (and released) under the lock, which keeps the context alive meanwhile:
      // close() waits for it.
      Deliver queued = std::move(it->second);
      waiting_.erase(it);
      queued(std::move(outcome), false);
      return;
    }
    deliver = std::move(it->second);
    waiting_.erase(it);
  }
  deliver(std::move(outcome), true);
}

void CompletionGate::close() {
  std::unordered_map<std::uint64_t, Deliver> dropped;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    dropped.swap(waiting_);
  }
  // Released here, while the context still exists: their work counts and handlers belong to it.
}

namespace {

// One gate per execution context; shut down (closing the gate) when the context is destroyed,
// before its scheduler goes.
class GateService : public asio::execution_context::service {
 public:
  using key_type = GateService;
  static asio::execution_context::id id;
  explicit GateService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate_(std::make_shared<CompletionGate>()) {}
  std::shared_ptr<CompletionGate> gate() const { return gate_; }

 private:
  void shutdown() override { gate_->close(); }
  std::shared_ptr<CompletionGate> gate_;
};
asio::execution_context::id GateService::id;

}  // namespace

std::shared_ptr<CompletionGate> completion_gate(asio::execution_context& context) {
  return asio::use_service<GateService>(context).gate();
}

}  // namespace detail

// ----------------------------------------------------------------------------------------------

Result<HttpClient, std::string> HttpClient::create(ClientOptions options) {
  global_init_once();
  auto core = std::make_shared<detail::ClientCore>();
  core->options = std::move(options);
  core->proxies = ProxySettings::from_environment();
  X509StorePtr roots = trusted_root_store();
  if (roots) core->store = own_copy(roots.get());
  if (!core->store) return make_err(std::string("cannot load the trusted root certificates"));
  return HttpClient(std::move(core));
}

const ClientOptions& HttpClient::options() const { return core_->options; }
const ProxySettings& HttpClient::proxies() const { return core_->proxies; }

}  // namespace kavro::core::https
