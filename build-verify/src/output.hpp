// Writing the program's output to its file descriptors.
#pragma once

#include <string_view>
#include <system_error>

namespace kavro::build_verify {

// Writes all of `text`; returns the error that stopped it (empty on success).
std::error_code write_all(int fd, std::string_view text) noexcept;

}  // namespace kavro::build_verify
