// Shared checks for the libFuzzer targets.
//
// A finding must stop the run with a stack trace, so a failed property aborts (libFuzzer then
// saves the input as a crash file) instead of returning an error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace kavro::fuzz {

[[noreturn]] inline void property_failed(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) property_failed(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// What a reader accepted, written back out, must read again and write the same bytes: the
// writer never produces text its own reader refuses, and nothing is lost or changed on the
// second pass. `read` returns a Result-like value, `write` gives the text of a record.
template <class Read, class Write>
void check_write_read_stable(std::string_view input, Read read, Write write, const char* name) {
  auto first = read(input);
  if (!first) return;
  const std::string written = write(*first);
  auto second = read(written);
  if (!second) property_failed(name, written);
  const std::string rewritten = write(*second);
  require(rewritten == written, name, rewritten);
}

// Records with several readers take the reader from the first byte and the text from the rest.
struct Selected {
  unsigned which;
  std::string_view text;
};
inline Selected select(const std::uint8_t* data, std::size_t size, unsigned choices) {
  if (size == 0) return {choices, {}};
  return {static_cast<unsigned>(data[0] % choices), as_text(data + 1, size - 1)};
}

}  // namespace kavro::fuzz
