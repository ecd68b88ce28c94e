#include "kavro/core/https/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kavro/common/hex.hpp"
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
// One client: its settings, the proxies read at construction, its trust and its own pool.

class ClientCore {
 public:
  ClientOptions options;
  ProxySettings proxies;
  X509StorePtr store;  // the trusted roots when the client was built; this client's own copy
  // Connection pool, TLS sessions and DNS cache, made by and used on the transfer thread of
  // engine `share_generation` only (0: none yet).
  CURLSH* share = nullptr;
  std::uint64_t share_generation = 0;
  bool share_used = false;  // a transfer thread has used it

  ~ClientCore();
};

// The engine of one process: a transfer thread running one libcurl multi handle. A forked child
// inherits the parent's engine without its thread (and perhaps with its lock held by a thread
// that no longer exists), so the child abandons it and starts a new one on first use, with a new
// generation number. Everything made by an older generation is left untouched, and leaks.
std::atomic<std::uint64_t> g_generation{1};

class Driver {
 public:
  static Driver& get() {
    EngineSlot& slot = engine_slot();
    std::lock_guard lock(slot.mutex);
    // Never destroyed: transfers may still run while static objects are torn down at exit.
    if (!slot.driver) slot.driver = new Driver(g_generation.load());
    return *slot.driver;
  }

  std::uint64_t generation() const { return generation_; }

  void submit(std::function<void()> command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  CURLM* multi() const { return multi_; }
  void add(CURL* easy, std::shared_ptr<Transfer> t) { active_.emplace(easy, std::move(t)); }
  std::shared_ptr<Transfer> remove(CURL* easy) {
    auto it = active_.find(easy);
    if (it == active_.end()) return nullptr;
    auto t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    return t;
  }

 private:
  struct EngineSlot {
    std::mutex mutex;
    Driver* driver = nullptr;
  };
  static EngineSlot& engine_slot() {
    static EngineSlot* slot = [] {
      auto* s = new EngineSlot();
      // The slot's lock is held across fork so that the child never sees it taken.
      pthread_atfork([] { engine_slot().mutex.lock(); }, [] { engine_slot().mutex.unlock(); },
                     [] {
                       EngineSlot& es = engine_slot();
                       es.driver = nullptr;  // the parent's engine, without its thread: abandoned
                       g_generation.fetch_add(1);
                       es.mutex.unlock();
                     });
      return s;
    }();
    return *slot;
  }

  explicit Driver(std::uint64_t generation) : generation_(generation) {
    global_init_once();
    multi_ = curl_multi_init();
    // At most one idle connection per pool; each client's pool is its own share.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
    std::thread([this] { run(); }).detach();
  }

  void run();

  const std::uint64_t generation_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // transfer thread only
};

ClientCore::~ClientCore() {
  // The share's pooled connections are closed by the thread that uses them; one made by an
  // abandoned engine (before a fork) is not touched.
  if (!share || share_generation != g_generation.load()) return;
  if (!share_used) {
    curl_share_cleanup(share);  // no thread ever touched it
    return;
  }
  CURLSH* s = share;
  Driver::get().submit([s] { curl_share_cleanup(s); });
}

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<ClientCore> core, Request req, std::function<void(Outcome)> done, std::uint64_t generation)
      : generation_(generation), core_(std::move(core)), request_(std::move(req)), done_(std::move(done)) {}
  ~Transfer() {
    if (headers_) curl_slist_free_all(headers_);
    if (resolve_) curl_slist_free_all(resolve_);
  }

  // Exactly once, from whichever side gets there first.
  void complete(Outcome o) {
    if (completed_.exchange(true)) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(o));
  }
  bool completed() const { return completed_.load(); }
  // Transfer thread: the handle is no longer in the multi; free it where the share lives.
  void release() {
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }

  // Transfer thread: set up the easy handle and hand it to the multi.
  void begin(Driver& driver);
  // Transfer thread: the transfer ended with `code`.
  void finish(CURLcode code);

  CURL* easy() const { return easy_; }
  // The engine that runs (or was to run) this transfer.
  const std::uint64_t generation_;

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);

  std::shared_ptr<ClientCore> core_;
  Request request_;
  std::function<void(Outcome)> done_;
  std::atomic<bool> completed_{false};

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Response response_;
  bool status_seen_ = false;
  bool headers_done_ = false;  // the blank line after the headers of a final (non-1xx) response
  bool failure_status_ = false;  // a final failure status: decided at the headers, body not read
  bool body_too_large_ = false;
};

void Driver::run() {
  for (;;) {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (auto& c : commands) c();
    commands.clear();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      if (auto t = remove(easy)) {
        t->finish(code);
        t->release();
      }
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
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

void Transfer::begin(Driver& driver) {
  if (completed()) return;  // cancelled before it started
  if (core_->share_generation != driver.generation()) {
    // A client built before this process was forked: its pool belongs to the parent's engine
    // and is left alone; this engine gives it a new one.
    CURLSH* share = curl_share_init();
    if (!share) {
      complete(make_err(TransportError{"error sending request: cannot create a connection pool"}));
      return;
    }
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
      curl_share_setopt(share, CURLSHOPT_SHARE, data);
    core_->share = share;
    core_->share_generation = driver.generation();
  }
  core_->share_used = true;
  easy_ = curl_easy_init();
  if (!easy_) {
    complete(make_err(TransportError{"error sending request: cannot create a transfer"}));
    return;
  }
  const ClientOptions& o = core_->options;
  const bool https_url = starts_with_ci(request_.url, "https://");
  CURL* h = easy_;
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, core_->share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // From an https base, redirects stay on https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_url ? "https" : "http,https");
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
  // Proxies as read when the client was built; "" stops libcurl from reading the environment.
  const std::string& proxy = https_url ? core_->proxies.https_proxy : core_->proxies.http_proxy;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, core_->proxies.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  for (const auto& r : o.resolve) resolve_ = curl_slist_append(resolve_, r.c_str());
  if (resolve_) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_);

  if (o.default_headers) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    headers_ = curl_slist_append(headers_, "Accept: */*");
  } else {
    headers_ = curl_slist_append(headers_, "Accept:");
  }
  for (const auto& hd : request_.headers) headers_ = curl_slist_append(headers_, (hd.name + ": " + hd.value).c_str());
  if (request_.body) {
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body->data());
    if (request_.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  } else if (request_.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);

  const CURLMcode mc = curl_multi_add_handle(driver.multi(), h);
  if (mc != CURLM_OK) {
    release();
    complete(make_err(TransportError{std::string("error sending request: ") + curl_multi_strerror(mc)}));
    return;
  }
  driver.add(h, shared_from_this());
}

void Transfer::finish(CURLcode code) {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (failure_status_) {
    response_.status = static_cast<std::uint16_t>(status);
    response_.body.clear();
    complete(std::move(response_));
    return;
  }
  if (code == CURLE_OK) {
    response_.status = static_cast<std::uint16_t>(status);
    complete(std::move(response_));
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
    complete(std::move(response_));
    return;
  }
  complete(make_err(TransportError{describe(code, errbuf_)}));
}

std::shared_ptr<Transfer> start_transfer(std::shared_ptr<ClientCore> core, Request request,
                                         std::function<void(Outcome)> done) {
  Driver& d = Driver::get();
  auto t = std::make_shared<Transfer>(std::move(core), std::move(request), std::move(done), d.generation());
  d.submit([t, &d] { t->begin(d); });
  return t;
}

void cancel_transfer(const std::weak_ptr<Transfer>& weak) {
  auto t = weak.lock();
  if (!t || t->completed()) return;
  t->complete(make_err(TransportError{"request cancelled"}));
  // A transfer of an engine abandoned at a fork has no thread to tear it down: it leaks.
  if (t->generation_ != g_generation.load()) return;
  Driver& d = Driver::get();
  d.submit([t, &d] {
    if (t->easy()) d.remove(t->easy());
    t->release();
  });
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

std::uint64_t CompletionGate::add(std::function<void(Outcome)> deliver) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  if (open_) waiting_.emplace(id, std::move(deliver));
  return id;
}

void CompletionGate::complete(std::uint64_t id, Outcome outcome) {
  // Delivering under the lock keeps the context alive meanwhile: close() waits for it.
  std::lock_guard lock(mutex_);
  if (!open_) return;
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  auto deliver = std::move(it->second);
  waiting_.erase(it);
  deliver(std::move(outcome));
}

void CompletionGate::close() {
  std::unordered_map<std::uint64_t, std::function<void(Outcome)>> dropped;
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
  core->share = curl_share_init();
  if (!core->share) return make_err(std::string("cannot create a connection pool"));
  core->share_generation = detail::g_generation.load();  // no transfer thread needed yet
  // Only the transfer thread touches the share, so it needs no lock callbacks.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    const CURLSHcode c = curl_share_setopt(core->share, CURLSHOPT_SHARE, data);
    if (c != CURLSHE_OK) return make_err(std::string(curl_share_strerror(c)));
  }
  return HttpClient(std::move(core));
}

const ClientOptions& HttpClient::options() const { return core_->options; }
const ProxySettings& HttpClient::proxies() const { return core_->proxies; }

}  // namespace kavro::core::https
