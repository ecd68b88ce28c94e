// The error of a JSON reading: a fixed message and the place in the input where the reader stopped.
#pragma once

#include <cstddef>
#include <string>

namespace kavro::core::json {

struct Error {
  std::string message;
  // Line counted from 1 and column counted in bytes read on that line. An error raised by a
  // record's own rules at the top level, outside any object or array, has no position (line 0).
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C", or the bare message when the error has no position.
  std::string to_string() const;
};

}  // namespace kavro::core::json
