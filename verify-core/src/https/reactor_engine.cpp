// The engine: one libcurl multi handle per execution context, driven by that context's reactor,
// and the choice of the context whose engine runs a caller's transfers.
#include <sys/socket.h>

#include <thread>

#include <asio/defer.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "kavro/core/cancellation_scope.hpp"
#include "kavro/core/span_executor.hpp"
#include "http_client_internal.hpp"

namespace kavro::core::https::detail {

ClientCore::~ClientCore() {
  // Each pool is freed by the engine that uses it; a shut-down engine freed its pools already,
  // and one of a parent process is never touched.
  for (const auto& weak : engines_) {
    if (auto e = weak.lock()) e->post([e, id = id] { e->drop_pool(id); });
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
    std::thread([this] {
      use_openssl_on_this_thread();
      io_.run();
    }).detach();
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
  const asio::any_io_executor base = innermost(ex);
  if (auto* io = context_behind<asio::io_context>(base, std::make_integer_sequence<std::uintptr_t, 8>()))
    return asio::use_service<EngineService>(*io).engine(io->get_executor());
  if (auto* pool = context_behind<asio::thread_pool>(base, std::make_integer_sequence<unsigned int, 8>()))
    return asio::use_service<EngineService>(*pool).engine(pool->get_executor());
  asio::io_context& fallback = FallbackContext::get();
  return asio::use_service<EngineService>(fallback).engine(fallback.get_executor());
}

}  // namespace kavro::core::https::detail
