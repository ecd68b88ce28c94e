#include "kavro/core/config.hpp"

#include <cstdlib>

#include "kavro/common/json_text.hpp"

#ifndef KAVRO_DNS_US_HOST
#define KAVRO_DNS_US_HOST "us.registry.kavro.dev"
#endif
#ifndef KAVRO_DNS_EU_HOST
#define KAVRO_DNS_EU_HOST "eu.registry.kavro.dev"
#endif
#ifndef KAVRO_REGISTRY_URL
#define KAVRO_REGISTRY_URL "https://registry.kavro.dev"
#endif

namespace kavro::core {

const char* consensus_mode_name(ConsensusMode m) noexcept {
  return m == ConsensusMode::EqualWeight ? "EqualWeight" : "HttpsAuthoritative";
}

std::string join_setting_path(const std::string& base, const std::string& component) {
  if (base.empty() || base.back() == '/') return base + component;
  return base + "/" + component;
}

std::filesystem::path default_cache_dir() {
  const auto utf8_env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && is_valid_utf8(v) ? v : nullptr;
  };
  if (const char* xdg = utf8_env("XDG_CACHE_HOME")) return join_setting_path(xdg, "kavro-verify");
  if (const char* home = utf8_env("HOME")) return join_setting_path(join_setting_path(home, ".cache"), "kavro-verify");
  const char* tmp = std::getenv("TMPDIR");
  return join_setting_path(tmp ? tmp : "/tmp", "kavro-verify-cache");
}

VerificationConfig default_config() {
  VerificationConfig c;
  c.dns_us_host = KAVRO_DNS_US_HOST;
  c.dns_eu_host = KAVRO_DNS_EU_HOST;
  c.https_endpoint = KAVRO_REGISTRY_URL;
  c.key_alias = "kavro_verify_key";
  c.cache_dir = default_cache_dir();
  return c;
}

}  // namespace kavro::core
