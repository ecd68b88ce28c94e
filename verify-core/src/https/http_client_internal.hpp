// What the HTTPS client's sources share: a client's state, the engine that runs its transfers
// on the reactor of an execution context, the transfer itself, and the fork generation they
// were made in. Private to this folder.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "kavro/common/process_state.hpp"
#include "kavro/core/https/http_client.hpp"
#include "kavro/core/https/trust.hpp"

namespace kavro::core::https::detail {

// ASCII case-insensitive equality, for header names and URL schemes.
bool iequals(std::string_view a, std::string_view b);

// Fork generations (fork_generations.cpp).
ProcessLock& fallback_mutex();
std::uint64_t current_generation();
void abandon(std::shared_ptr<Engine> engine);

// ----------------------------------------------------------------------------------------------
// One client: its settings, the proxies read at construction and its trust. Its connection
// pools (connections, TLS sessions, DNS cache) live in the engines it sends through, one per
// engine, made, used and freed under that engine's lock.

extern std::atomic<std::uint64_t> g_next_client_id;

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

}  // namespace kavro::core::https::detail
