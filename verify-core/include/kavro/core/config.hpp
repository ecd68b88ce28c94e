// The verification engine's settings: built-in endpoints plus the user's cache directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavro::core {

enum class ConsensusMode { HttpsAuthoritative, EqualWeight };
const char* consensus_mode_name(ConsensusMode m) noexcept;

struct VerificationConfig {
  std::string dns_us_host;
  std::string dns_eu_host;
  std::string https_endpoint;
  std::vector<std::string> additional_https_endpoints;
  std::string key_alias;
  std::optional<std::string> certificate_fingerprint;
  std::optional<std::filesystem::path> cache_dir;
  std::chrono::milliseconds timeout{10000};
  ConsensusMode consensus_mode = ConsensusMode::HttpsAuthoritative;
};

// Built-in values and the cache directory from the environment at the moment of the call.
VerificationConfig default_config();

// The cache directory rule: $XDG_CACHE_HOME/kavro-verify, else $HOME/.cache/kavro-verify,
// else <$TMPDIR or /tmp>/kavro-verify-cache.
std::filesystem::path default_cache_dir();

// Joins as the settings do: no separator after an empty base or one already ending in "/".
std::string join_setting_path(const std::string& base, const std::string& component);

}  // namespace kavro::core
