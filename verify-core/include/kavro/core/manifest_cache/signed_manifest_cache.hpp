// The signed manifest cache: the manifests and build summary the host last handed in, kept on
// disk with the agent key's fingerprint and an Ed25519 signature by that key, so a later load
// can use them without the registry and still know they are unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/core/manifest_cache/manifest_records.hpp"

namespace kavro::core {

inline constexpr std::string_view kManifestCacheTarget = "kavro_verify_core::manifest_cache";
inline constexpr std::string_view kManifestCacheFileName = "manifest_cache.signed";
// What the library stamps into a cache and demands of one it loads.
inline constexpr std::string_view kManifestCacheVersion = "3.7.0";
inline constexpr std::string_view kManifestCacheBuildTarget = "x86_64-unknown-linux-gnu";

// Members in file order, which is also the order of the signed digest.
struct SignedManifestCache {
  BinaryManifest binary_manifest;
  std::optional<FunctionManifest> function_manifest;
  std::optional<BuildRecordCache> build_record;
  std::int64_t cached_at = 0;  // whole seconds since the Unix epoch
  std::string verify_version;
  std::string target;
  std::string public_key_fingerprint;  // lowercase hex SHA-256 of the 32-byte Ed25519 public key
  std::vector<std::uint8_t> signature;  // Ed25519 over manifest_cache_digest(); hex in JSON
};

constexpr auto json_fields(json::tag<SignedManifestCache>) {
  return json::record("SignedManifestCache",
                      json::field<&SignedManifestCache::binary_manifest>("binary_manifest"),
                      json::field<&SignedManifestCache::function_manifest>("function_manifest"),
                      json::field<&SignedManifestCache::build_record>("build_record"),
                      json::field<&SignedManifestCache::cached_at>("cached_at"),
                      json::field<&SignedManifestCache::verify_version>("verify_version"),
                      json::field<&SignedManifestCache::target>("target"),
                      json::field<&SignedManifestCache::public_key_fingerprint>("public_key_fingerprint"),
                      json::field<&SignedManifestCache::signature, json::HexBytes>("signature"))
      .keeping_optional_positions();
}

// An input/output failure of the cache file, with the text the exports log.
struct ManifestCacheIoError {
  std::error_code code;
  std::string message;  // the operating system's text for `code` unless the failure has its own

  static ManifestCacheIoError os(std::error_code ec);
  static ManifestCacheIoError invalid_data(std::string text);
  const std::string& to_string() const { return message; }
};

// SHA-256 over a fixed domain label and the compact JSON of every member but `signature`.
// It depends only on the members' values: re-indenting or reordering the file keeps it.
std::array<std::uint8_t, 32> manifest_cache_digest(const SignedManifestCache& cache);

// True only when `signature` is a valid Ed25519 signature of the digest under `public_key` and
// that key's SHA-256 is the stored fingerprint. Each refusal is one WARN line.
bool verify_manifest_cache(const SignedManifestCache& cache, std::span<const std::uint8_t> public_key);

// The whole record as JSON indented by two spaces, with no final line break.
void write_manifest_cache_json(const SignedManifestCache& cache, std::string& out);
// The compact form the load export hands to the host.
std::string manifest_cache_compact_json(const SignedManifestCache& cache);
Result<SignedManifestCache, json::Error> deserialize_signed_manifest_cache(std::string_view json_text);

// Writes "manifest_cache.signed" in `dir`, creating the directory as needed. The file is
// written beside its final name and renamed over it, so a reader sees the old cache or the new
// one. The shared temporary-directory fallback is created private to this user and refused
// when it is a symbolic link or belongs to someone else.
Result<void, ManifestCacheIoError> save_signed_manifest_cache(const SignedManifestCache& cache,
                                                              const std::filesystem::path& dir);

// <TMPDIR, or /tmp when unset> joined with "kavro-verify-cache".
std::filesystem::path manifest_cache_temp_dir();
// Where save, load and the existence test look: the configured cache directory, else the
// temporary-directory fallback.
std::filesystem::path resolve_manifest_cache_dir();

// Why a load gave no cache.
struct ManifestCacheLoadError {
  enum class Kind : std::uint8_t { NotFound, Io, VersionMismatch, TargetMismatch, SignatureInvalid };
  Kind kind;
  std::string detail;  // Io: the I/O text; the mismatches: the cached value
};

// Reads, parses and checks the cache file in `dir` against the agent's public key, in the
// order version, target, signature; logs the module's own lines on the way.
Result<SignedManifestCache, ManifestCacheLoadError> load_verified_manifest_cache(
    const std::filesystem::path& dir, std::span<const std::uint8_t> public_key);

}  // namespace kavro::core
