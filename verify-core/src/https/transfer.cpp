// One request's transfer: its libcurl set-up, the TLS trust and pin of its client, and the
// reading of its response; started on and cancelled through the engine.
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "kavro/common/hex.hpp"
#include "kavro/common/process_state.hpp"
#include "http_client_internal.hpp"

namespace kavro::core::https::detail {

namespace {

int pin_ex_index() {
  static constinit ProcessValue<const int> idx;
  return idx.get([] { return SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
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
  static constinit ProcessValue<const std::string> header;
  return header.get([] { return "User-Agent: " + std::string(kUserAgent); }).c_str();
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

}  // namespace kavro::core::https::detail
