// Runs independent per-index jobs on every CPU the process may use: the file checks, the tree
// walk and the Python package hashing spread their file hashing this way.
#pragma once

#include <cstddef>
#include <functional>

#include "kavro/common/cpu_count.hpp"

namespace kavro::core::detail {

// Calls job(i) once for every i in [0, count), spread over up to one thread per usable CPU
// (the calling thread included), and returns when all calls have returned. Jobs must not
// depend on each other's order. An exception from a job is rethrown here after every thread
// has stopped. A helper thread cancelled inside a job (pthread_cancel, pthread_exit) ends, and
// the call fails with std::runtime_error, since that job never finished; the calling thread
// cancelled inside a job unwinds out of here once the helpers have stopped.
void run_on_all_cores(std::size_t count, const std::function<void(std::size_t)>& job);

using kavro::usable_cpu_count;

}  // namespace kavro::core::detail
