#include "kavro/common/process_state.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cassert>
#include <new>

namespace kavro {
namespace {

constexpr int kMaxChildActions = 8;

// Everything the fork handlers walk. `mutex` is the first thing taken before a fork and the
// last released after it, so the lists are whole in the child too; nothing else is done under
// it, and nobody holds it while taking a lock of the lists.
struct Registry {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  detail::ForkAwareLock* first = nullptr;
  detail::ForkAwareLock* last = nullptr;
  void (*child_actions[kMaxChildActions])() noexcept = {};
  int child_action_count = 0;
};

constinit Registry g_registry;
constinit std::atomic<std::uint64_t> g_generation{1};
constinit pthread_once_t g_handlers_once = PTHREAD_ONCE_INIT;
constinit thread_local int t_held_across_fork = 0;

class RegistryLock {
 public:
  RegistryLock() noexcept { pthread_mutex_lock(&g_registry.mutex); }
  ~RegistryLock() { pthread_mutex_unlock(&g_registry.mutex); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

}  // namespace

namespace detail {

struct ForkHandlers {
  static void install() noexcept {
    pthread_once(&g_handlers_once, [] { pthread_atfork(&before_fork, &in_parent, &in_child); });
  }

  static void add(ForkAwareLock& lock) noexcept {
    install();
    RegistryLock registry;
    if (lock.joined_.load(std::memory_order_relaxed)) return;
    if (g_registry.last) g_registry.last->next_ = &lock;
    else g_registry.first = &lock;
    g_registry.last = &lock;
    lock.joined_.store(true, std::memory_order_release);
  }

  // The Hold locks are leaves, so taking them one after another cannot wait on a holder that
  // waits for another of them; they are taken in the order they were first used.
  static void before_fork() noexcept {
    pthread_mutex_lock(&g_registry.mutex);
    for (ForkAwareLock* l = g_registry.first; l; l = l->next_)
      if (l->across_fork_ == AcrossFork::Hold) l->take_exclusive();
  }

  static void in_parent() noexcept {
    for (ForkAwareLock* l = g_registry.first; l; l = l->next_)
      if (l->across_fork_ == AcrossFork::Hold) l->release_exclusive();
    pthread_mutex_unlock(&g_registry.mutex);
  }

  static void in_child() noexcept {
    g_generation.fetch_add(1);
    for (ForkAwareLock* l = g_registry.first; l; l = l->next_) {
      if (l->across_fork_ == AcrossFork::Hold) l->release_exclusive();
      else l->reset();
    }
    void (*actions[kMaxChildActions])() noexcept = {};
    const int count = g_registry.child_action_count;
    for (int i = 0; i < count; ++i) actions[i] = g_registry.child_actions[i];
    pthread_mutex_unlock(&g_registry.mutex);
    for (int i = 0; i < count; ++i) actions[i]();
  }
};

// Installed when the library is loaded, before any code of a host that links it runs: a host's
// own fork handlers, registered later, then run their prepare step before the library's, taking
// the host's locks before the library's. That is the order in which a host that holds a lock of
// its own around a library call nests them; the other order would have the library's prepare
// step wait for a thread that waits for the host's lock.
[[gnu::constructor]] static void install_fork_handlers_when_loaded() { ForkHandlers::install(); }

void ForkAwareLock::before_taking() {
  // A Hold lock is a leaf: nothing else may be taken under it.
  assert(t_held_across_fork == 0);
  if (!joined_.load(std::memory_order_acquire)) ForkHandlers::add(*this);
}

void ForkAwareLock::taken() noexcept {
  if (across_fork_ == AcrossFork::Hold) ++t_held_across_fork;
}

void ForkAwareLock::released() noexcept {
  if (across_fork_ == AcrossFork::Hold) --t_held_across_fork;
}

}  // namespace detail

// A reset writes a new lock over the old one. Its holder, if any, is a thread the child does
// not have, and neither glibc's mutex nor its reader-writer lock owns anything beyond the words
// written over.

void ProcessLock::lock() {
  before_taking();
  mutex_.lock();
  taken();
}

bool ProcessLock::try_lock() {
  before_taking();
  if (!mutex_.try_lock()) return false;
  taken();
  return true;
}

void ProcessLock::unlock() {
  released();
  mutex_.unlock();
}

void ProcessLock::take_exclusive() noexcept { mutex_.lock(); }
void ProcessLock::release_exclusive() noexcept { mutex_.unlock(); }
void ProcessLock::reset() noexcept { new (&mutex_) std::mutex(); }

void ProcessSharedLock::lock() {
  before_taking();
  pthread_rwlock_wrlock(&rwlock_);
  taken();
}

void ProcessSharedLock::unlock() {
  released();
  pthread_rwlock_unlock(&rwlock_);
}

void ProcessSharedLock::lock_shared() {
  before_taking();
  pthread_rwlock_rdlock(&rwlock_);
  taken();
}

void ProcessSharedLock::unlock_shared() { unlock(); }

void ProcessSharedLock::take_exclusive() noexcept { pthread_rwlock_wrlock(&rwlock_); }
void ProcessSharedLock::release_exclusive() noexcept { pthread_rwlock_unlock(&rwlock_); }
void ProcessSharedLock::reset() noexcept {
  const pthread_rwlock_t fresh = PTHREAD_RWLOCK_INITIALIZER;
  rwlock_ = fresh;
}

std::uint64_t fork_generation() noexcept {
  detail::ForkHandlers::install();
  return g_generation.load(std::memory_order_acquire);
}

void run_in_forked_children(void (*action)() noexcept) {
  detail::ForkHandlers::install();
  RegistryLock registry;
  for (int i = 0; i < g_registry.child_action_count; ++i)
    if (g_registry.child_actions[i] == action) return;
  assert(g_registry.child_action_count < kMaxChildActions);
  if (g_registry.child_action_count < kMaxChildActions)
    g_registry.child_actions[g_registry.child_action_count++] = action;
}

bool holding_lock_taken_before_fork() noexcept { return t_held_across_fork > 0; }

namespace {

// Guards nothing of its own: a fork waits for a thread that starts or ends its use of OpenSSL.
constinit ProcessLock g_openssl_threads{AcrossFork::Hold};

// Made before anything else on a library thread, so it is destroyed after every other
// thread-local object there (which may still use OpenSSL), and before the thread's keys are
// cleared, where OpenSSL would otherwise take the thread out of its register on its own.
class OpensslThread {
 public:
  OpensslThread() {
    std::lock_guard lock(g_openssl_threads);
    // The thread's error queue, which enters it in the register.
    ERR_set_mark();
    ERR_pop_to_mark();
    // Its random generators, each seeded from the primary one under that one's lock.
    (void)RAND_get0_public(nullptr);
    (void)RAND_get0_private(nullptr);
  }
  OpensslThread(const OpensslThread&) = delete;
  OpensslThread& operator=(const OpensslThread&) = delete;
  ~OpensslThread() {
    std::lock_guard lock(g_openssl_threads);
    OPENSSL_thread_stop();
  }
};

}  // namespace

void use_openssl_on_this_thread() { [[maybe_unused]] thread_local OpensslThread thread; }

}  // namespace kavro
