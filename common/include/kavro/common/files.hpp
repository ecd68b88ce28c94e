// The one way this project writes key and state files.
//
// A temporary file is created beside the target (exclusively, mode 0600, not following
// links), written, flushed to disk and renamed over the target; the directory is then
// flushed too. A crash leaves either the old file or the new one, never a short one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/common/unique_fd.hpp"

namespace kavro {

// Which step of a write failed, for callers whose error texts name the step.
enum class WriteStage : std::uint8_t {
  Create,   // the temporary file could not be created
  Write,    // writing, flushing or closing the temporary file failed
  Publish,  // the rename (or link) onto the target failed
};

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> bytes,
                                                unsigned mode = 0600, WriteStage* failed_stage = nullptr);

// Creates `target` with `bytes` only if no file of that name exists (the publish step is
// link(2), which never replaces). Returns true when this call created it, false when another
// file was already there; that file is left untouched.
Result<bool, std::error_code> create_file_exclusive(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes,
                                                    unsigned mode = 0600, WriteStage* failed_stage = nullptr);

// Opens a regular file for reading. A FIFO or device in its place is refused (EINVAL) instead
// of waited on, a directory fails with EISDIR.
Result<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path);

// Opens a regular file at `relative` below the open directory `dirfd` without following a
// symbolic link anywhere on the way, the file itself included (ELOOP), and without blocking on
// a FIFO or device (refused with EINVAL, a directory with EISDIR). For walks that have typed an
// entry as a regular file and must not be led elsewhere if it is swapped meanwhile.
Result<UniqueFd, std::error_code> open_regular_file_beneath(int dirfd, const char* relative);

// Opens a regular file at `relative` below the open directory `dirfd`, following symbolic links
// as long as they resolve below `dirfd`: a link that is absolute or climbs above `dirfd` (as
// does a ".." of the path itself) fails with EXDEV and nothing it names is opened. A FIFO or
// device is refused (EINVAL), a directory with EISDIR, and a chain of more than 40 links with
// ELOOP. For reading a tree the caller trusts as a whole, links within it included.
Result<UniqueFd, std::error_code> open_regular_file_inside(int dirfd, const char* relative);

// Reads a whole file.
Result<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path);

// Reads a whole file of secret bytes without leaving copies behind. With `owner_only`, a regular
// file that grants its group or others any access loses those bits first; the owner's bits are
// left as they are, so the change only ever removes access (it goes through the open descriptor,
// so a swapped path cannot redirect it).
Result<SecretBytes, std::error_code> read_secret_file(const std::filesystem::path& path, bool owner_only = false);

// Tightens an existing file's permission bits to `mode` when it is more open: bits outside
// `mode` are cleared, and a file that is already narrower keeps its bits (0400 stays 0400).
void restrict_mode(const std::filesystem::path& path, unsigned mode = 0600) noexcept;

// The operating system's text for an error code, as strerror gives it.
std::string os_error_text(const std::error_code& ec);

namespace files_testing {
// Makes the two opens below a directory resolve the path themselves, as they do on kernels
// without openat2.
void use_component_walk(bool on) noexcept;
}  // namespace files_testing

}  // namespace kavro
