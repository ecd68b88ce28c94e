/*
 * Builds the default verification config from the network settings, a fixed key alias and a cache
 * directory chosen from environment variables. It also names consensus modes and joins path pieces
 * with a single slash.
 */
#include "kavro/core/config.hpp"

#include <cstdlib>

#include "kavro/common/json_text.hpp"
#include "kavro/core/https/network_settings.hpp"

namespace kavro::core {

const char* consensus_mode_name(ConsensusMode m) noexcept {
  // Any mode other than EqualWeight is named HttpsAuthoritative.
  return m == ConsensusMode::EqualWeight ? "EqualWeight" : "HttpsAuthoritative";
}

std::string join_setting_path(const std::string& base, const std::string& component) {
  // Adds a slash only when needed: "a" and "b" give "a/b", "a/" gives "a/b", and an empty base
  // gives "b".
  if (base.empty() || base.back() == '/') return base + component;
  return base + "/" + component;
}

std::filesystem::path default_cache_dir() {
  const auto utf8_env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && is_valid_utf8(v) ? v : nullptr;
  };
  // Order of choice: XDG_CACHE_HOME, then HOME/.cache, then TMPDIR or /tmp. Values that are not
  // valid UTF-8 count as unset, but TMPDIR is not checked.
  if (const char* xdg = utf8_env("XDG_CACHE_HOME")) return join_setting_path(xdg, "kavro-verify");
  if (const char* home = utf8_env("HOME")) return join_setting_path(join_setting_path(home, ".cache"), "kavro-verify");
  const char* tmp = std::getenv("TMPDIR");
  return join_setting_path(tmp ? tmp : "/tmp", "kavro-verify-cache");
}

VerificationConfig default_config() {
  VerificationConfig c;
  const https::NetworkSettings net = https::network_settings();  // fixed at build time
  c.dns_us_host = net.dns_us_host;
  c.dns_eu_host = net.dns_eu_host;
  c.https_endpoint = net.registry_url;
  c.key_alias = "kavro_verify_key";
  c.cache_dir = default_cache_dir();
  return c;
}

}  // namespace kavro::core
