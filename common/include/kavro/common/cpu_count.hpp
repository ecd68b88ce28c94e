// How much parallel work is worth starting in this process.
#pragma once

#include <cstddef>

namespace kavro {

// The CPUs this process may run on (its affinity mask, which cpusets and taskset narrow), not
// every CPU of the machine: more threads than that only compete for the same cores. At least 1.
std::size_t usable_cpu_count() noexcept;

}  // namespace kavro
