// Digests of the files of a directory tree: the tree walk behind the tree verification and
// the Python package hashing behind the attestation's Python check.
//
// Both walks type every entry without following symbolic links and never follow a link below
// the directory they start from, so they cannot loop or leave the tree through a link. Files
// are streamed through SHA-256 on every core the process may use, yet the outputs, their order
// and the error reported are those of a walk that hashes one file after the other.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/error.hpp"

namespace kavro::core {

inline constexpr std::string_view kTreeVerifyTarget = "kavro_verify_core::tree_verify";

// Relative path text ("/" separators, U+FFFD for bytes that are not UTF-8) to a digest text.
// std::map<std::string> orders keys by unsigned bytes.
using TreeDigestMap = std::map<std::string, std::string>;

// Every regular file below the walk roots (`root` joined with each `include_roots` entry, or
// `root` alone) except exempt ones, keyed by its path relative to `root`, with the digest
// "sha256:" + 64 lowercase hex digits. Every failure is an IntegrityError whose text begins
// "walk_file_tree:"; the first one ends the walk and nothing collected is returned.
Result<TreeDigestMap, VerifyError> collect_tree_digests(const std::string& root,
                                                        const std::vector<std::string>& include_roots,
                                                        const std::vector<std::string>& exempt_dirs,
                                                        const std::vector<std::string>& exempt_extensions);

// An input/output failure of the Python package hashing: an operating-system error, or an
// error of no specific kind with its own text.
struct IoFailure {
  std::error_code code;  // empty for an error of no specific kind
  std::string message;   // the text of an error of no specific kind

  // The message, or the system's text with " (os error N)".
  std::string to_string() const;
};

// Hashes every regular ".py" file below `dir` (depth first, in listing order) and appends
// "relative/path.py:<hex>" to `lines` and the digest to `digests` under the path relative to
// `base`. The first failure of any kind ends the whole walk; what was appended before stays.
Result<void, IoFailure> hash_python_tree(const std::filesystem::path& dir, const std::filesystem::path& base,
                                         std::vector<std::string>& lines, std::map<std::string, std::string>& digests);

}  // namespace kavro::core
