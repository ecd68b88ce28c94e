// Streamed SHA-256 of files: the one routine behind the agent file checks, the tree walk, the
// Python package hashing and the module check. Files are read in fixed-size chunks, so no
// file is ever held whole in memory; each hashing thread reuses its context and buffer.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "kavro/common/result.hpp"

namespace kavro::core {

// Lowercase hex SHA-256 of a regular file's content. The error keeps its kind: ENOENT for a
// file that is not there, EISDIR for a directory, EINVAL for any other kind of file (FIFOs and
// devices are never read).
Result<std::string, std::error_code> hash_file_hex(const std::filesystem::path& path);

// Lowercase hex SHA-256 of everything left to read from an open descriptor.
Result<std::string, std::error_code> hash_fd_hex(int fd);

}  // namespace kavro::core
