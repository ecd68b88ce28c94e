#include "kavro/core/https/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "kavro/core/https/trust.hpp"
#include "http_client_internal.hpp"

namespace kavro::core::https {
namespace {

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

namespace detail {

std::atomic<std::uint64_t> g_next_client_id{1};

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
