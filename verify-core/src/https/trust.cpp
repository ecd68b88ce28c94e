#include "kavro/core/https/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>
#include <vector>

#include "kavro/common/process_state.hpp"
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
  ProcessLock mutex{AcrossFork::Hold};
  std::string test_pem;            // roots added by tests
  // The stores belong to one fork generation. OpenSSL locks inside a store and its
  // certificates can be held, at a fork, by a thread the child does not have (one copying the
  // store for a client, one verifying with a certificate), so a child makes stores of its own.
  std::uint64_t generation = 0;
  X509StorePtr store;              // current store: compiled-in (+ test roots); null: compiled_only
  X509StorePtr compiled_only;      // parsed once per generation
  std::vector<X509_STORE*> parents;  // a parent process's stores: kept reachable, never freed
};

// Never destroyed: clients may outlive static teardown.
constinit ProcessValue<TrustState> g_state;

TrustState& state() { return g_state.get(); }

X509StorePtr with_roots(std::string_view extra_pem) {
  X509StorePtr st(X509_STORE_new());
  add_pem(st.get(), detail::kCompiledRootsPem);
  if (!extra_pem.empty()) add_pem(st.get(), extra_pem);
  return st;
}

// Under the lock: the stores of this process, made afresh in a forked child.
void adopt_generation(TrustState& s) {
  const std::uint64_t now = fork_generation();
  if (s.generation == now) return;
  s.generation = now;
  // Left unfreed: freeing them could wait on those same locks.
  if (s.store) s.parents.push_back(s.store.release());
  if (s.compiled_only) s.parents.push_back(s.compiled_only.release());
  if (!s.test_pem.empty()) s.store = with_roots(s.test_pem);
}

X509_STORE* compiled_store_locked(TrustState& s) {
  if (!s.compiled_only) s.compiled_only = with_roots({});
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
  adopt_generation(s);
  s.test_pem += pem;
  s.test_pem += "\n";
  // A fresh store: ones already handed out stay as they were, so a running client never sees
  // its trust change under it.
  s.store = with_roots(s.test_pem);
}

void clear_test_roots() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  adopt_generation(s);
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
  adopt_generation(s);
  if (s.store) return up_ref(s.store.get());
  return up_ref(compiled_store_locked(s));
}

void install_trusted_roots(SSL_CTX* ctx) {
  X509StorePtr st = trusted_root_store();
  SSL_CTX_set1_cert_store(ctx, st.get());  // takes its own reference
}

}  // namespace kavro::core::https
