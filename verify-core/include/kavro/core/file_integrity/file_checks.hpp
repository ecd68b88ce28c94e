// Checks of the agent's installed files against a file manifest.
//
// Every check first tests the manifest's own hash, then hashes the listed files under the
// agent root and compares each digest. Problems never fail a check: they end up in the
// result. Files are hashed in fixed-size chunks on all cores; results, counts and log lines
// come out in manifest path order whatever the thread timing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/file_hashing.hpp"
#include "kavro/core/file_integrity/file_records.hpp"

namespace kavro::core {

inline constexpr std::string_view kFileIntegrityTarget = "kavro_verify_core::security::file_integrity";

// Whether `manifest_hash` matches the digests the manifest lists (constant-time, case-sensitive).
bool verify_manifest_integrity(const FileManifest& manifest);

// Every entry, then a search of the root for Python files the manifest does not list.
FileCheckResult check_full(const FileManifest& manifest, const std::filesystem::path& agent_root);
// A uniformly random sample of min(count, entries) entries; no search for unlisted files.
FileCheckResult check_spot(const FileManifest& manifest, const std::filesystem::path& agent_root,
                           std::uint64_t spot_check_count);
// Every entry, with files absent from disk tolerated; then the search for unlisted files.
FileCheckResult check_available(const FileManifest& manifest, const std::filesystem::path& agent_root);

// Appends the relative paths of unlisted Python files under `dir`, depth first in listing order.
void find_unexpected_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                           const FileDigestMap& manifest_files, std::vector<std::string>& out);

// True for a manifest path that names something inside the root: relative, not empty, no NUL
// and no ".." component. Other paths are never opened.
bool is_contained_manifest_path(std::string_view path) noexcept;

}  // namespace kavro::core
