#include "kavro/core/https/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <pthread.h>

#include <mutex>

#include "trust_internal.hpp"

namespace kavro::core::https {
namespace {

// Adds every certificate of `pem` to `store`; text between certificates is ignored.
void add_pem(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is refused by OpenSSL and harmless
    X509_free(cert);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  BIO_free(bio);
}

struct TrustState {
  std::mutex mutex;
  std::string test_pem;            // roots added by tests
  X509StorePtr store;              // current store: compiled-in (+ test roots)
  X509StorePtr compiled_only;      // parsed once per process
};

TrustState& state() {
  static TrustState* s = [] {
    auto* st = new TrustState();  // never destroyed: clients may outlive static teardown
    // Held across fork, so that a child never inherits the lock taken by a thread it lacks.
    pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); }, [] { state().mutex.unlock(); });
    return st;
  }();
  return *s;
}

X509_STORE* compiled_store_locked(TrustState& s) {
  if (!s.compiled_only) {
    s.compiled_only.reset(X509_STORE_new());
    add_pem(s.compiled_only.get(), detail::kCompiledRootsPem);
  }
  return s.compiled_only.get();
}

X509StorePtr up_ref(X509_STORE* st) {
  X509_STORE_up_ref(st);
  return X509StorePtr(st);
}

}  // namespace

namespace detail {

void add_test_roots(const std::string& pem) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.test_pem += pem;
  s.test_pem += "\n";
  // A fresh store: ones already handed out stay as they were, so a running client never sees
  // its trust change under it.
  X509StorePtr st(X509_STORE_new());
  add_pem(st.get(), kCompiledRootsPem);
  add_pem(st.get(), s.test_pem);
  s.store = std::move(st);
}

void clear_test_roots() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.test_pem.clear();
  s.store.reset();
}

}  // namespace detail

std::string_view compiled_in_roots_pem() { return detail::kCompiledRootsPem; }
std::size_t compiled_in_root_count() { return static_cast<std::size_t>(detail::kCompiledRootCount); }

std::string trusted_roots_pem() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::string pem(detail::kCompiledRootsPem);
  if (!s.test_pem.empty()) pem += "\n" + s.test_pem;
  return pem;
}

X509StorePtr trusted_root_store() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.store) return up_ref(s.store.get());
  return up_ref(compiled_store_locked(s));
}

void install_trusted_roots(SSL_CTX* ctx) {
  X509StorePtr st = trusted_root_store();
  SSL_CTX_set1_cert_store(ctx, st.get());  // takes its own reference
}

}  // namespace kavro::core::https
