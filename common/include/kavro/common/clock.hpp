#pragma once

#include <chrono>
#include <cstdint>

namespace kavro {

// Whole seconds since the Unix epoch by the wall clock, as the JSON timestamps carry them.
inline std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace kavro
