// Runs independent per-index jobs on every CPU the process may use: the file checks, the tree
// walk and the Python package hashing spread their file hashing this way.
#pragma once

#include <cstddef>
#include <functional>

namespace kavro::core::detail {

// Calls job(i) once for every i in [0, count), spread over up to one thread per usable CPU
// (the calling thread included), and returns when all calls have returned. Jobs must not
// depend on each other's order. An exception from a job is rethrown here after every thread
// has stopped.
void run_on_all_cores(std::size_t count, const std::function<void(std::size_t)>& job);

// How many CPUs this process may run on (at least 1).
std::size_t usable_cpu_count() noexcept;

}  // namespace kavro::core::detail
