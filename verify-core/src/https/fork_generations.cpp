#include <pthread.h>

#include <atomic>
#include <mutex>

#include "http_client_internal.hpp"

namespace kavro::core::https::detail {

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

}  // namespace kavro::core::https::detail
