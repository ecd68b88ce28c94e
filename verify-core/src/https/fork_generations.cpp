#include <vector>

#include "http_client_internal.hpp"
#include "kavro/common/process_state.hpp"

namespace kavro::core::https::detail {

// ----------------------------------------------------------------------------------------------
// Fork generations. A forked child starts a new generation: everything an older generation made
// (engines, their libcurl handles, the fallback context) belongs to the parent's threads, which
// the child does not have, so the child never touches it again; it leaks there.

// Guards the library's own context for executors without a reactor the engine can drive; held
// across fork so that the child never sees it taken.
constinit ProcessLock g_fallback_mutex{AcrossFork::Hold};
ProcessLock& fallback_mutex() { return g_fallback_mutex; }

std::uint64_t current_generation() { return fork_generation(); }

// Kept reachable, never freed: engines a forked child abandoned with their parent's objects.
constinit ProcessLock g_abandoned_mutex{AcrossFork::Hold};
constinit std::vector<std::shared_ptr<Engine>>* g_abandoned = nullptr;

void abandon(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(g_abandoned_mutex);
  if (!g_abandoned) g_abandoned = new std::vector<std::shared_ptr<Engine>>();
  g_abandoned->push_back(std::move(engine));
}

}  // namespace kavro::core::https::detail
