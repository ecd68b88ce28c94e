// The library's built-in network endpoints. Each value is fixed when the library is built (the
// CMake cache variables KAVRO_REGISTRY_URL, KAVRO_REGISTRY_US_URL, KAVRO_REGISTRY_EU_URL,
// KAVRO_DNS_US_HOST, KAVRO_DNS_EU_HOST, KAVRO_DNS_JSON_GOOGLE_URL, KAVRO_DNS_JSON_CLOUDFLARE_URL,
// KAVRO_DOH_ADDRESSES and KAVRO_DOH_HOST); no environment variable moves any of them.
// In-process tests may point them at loopback servers through kavro/core/https/testing.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::core::https {

// One address of the DNS-over-HTTPS service.
struct DohAddress {
  std::string ip;             // an IPv4 or IPv6 literal, without brackets
  std::uint16_t port = 443;

  bool operator==(const DohAddress&) const = default;
};

struct NetworkSettings {
  std::string registry_url;      // primary registry base URL
  std::string registry_us_url;   // first regional fallback
  std::string registry_eu_url;   // second regional fallback
  std::string dns_us_host;       // US regional registry zone
  std::string dns_eu_host;       // EU regional registry zone
  std::string dns_json_google_url;
  std::string dns_json_cloudflare_url;
  std::vector<DohAddress> doh_addresses;  // in the configured order
  std::string doh_host;                   // TLS server name of the DoH service

  // The regional fallbacks in the order the fallback chain asks them: US, then EU.
  std::vector<std::string> registry_fallback_urls() const { return {registry_us_url, registry_eu_url}; }
};

// The values compiled into the library.
const NetworkSettings& built_in_network_settings();

// The values in force: the built-in ones, or a test's replacement (testing.hpp). A copy, so a
// caller keeps consistent values even if a test swaps them meanwhile.
NetworkSettings network_settings();

// Parses a list of "ip", "ip:port" or "[ipv6]:port" entries separated by ';' or ','; a bare IPv6
// literal (more than one ':') takes port 443. Empty entries are skipped; nullopt when an entry
// is not an IP literal or its port is not 1..65535.
std::optional<std::vector<DohAddress>> parse_doh_addresses(std::string_view list);

}  // namespace kavro::core::https
