/*
 * Parses DNS-over-HTTPS server lists and supplies the process's network settings, either the
 * built-in ones from build-time constants or a test override. The built-in set is made once, on
 * first use, through g_built_in. network_settings() returns a copy of the override while one is
 * set, and of the built-in set otherwise. Tests set or clear the override under g_mutex, which is
 * held across fork, and the reset also clears test trust roots.
 */
#include "kavro/core/https/network_settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "kavro/common/process_state.hpp"
#include "kavro/core/https/testing.hpp"
#include "network_defaults.inc"
#include "trust_internal.hpp"

namespace kavro::core::https {
namespace {

bool is_ipv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool is_ipv6(const std::string& s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Takes only plain decimal digits that fill the whole string, within 1–65535: "443" gives 443,
// while "", "0", "443x", "-1" and "70000" are all rejected.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Accepts "[v6]" with an optional ":port", "v4:port" with exactly one colon, a bare v4 address
// with no colon, or a bare v6 address with two or more colons; without a port, the port is left at
// DohAddress's default. "[::1]:853" gives ::1 and 853.
std::optional<DohAddress> parse_one(std::string_view e) {
  DohAddress a;
  if (!e.empty() && e.front() == '[') {
    const auto close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[]" this is empty, and is_ipv6 then rejects it.
    a.ip = std::string(e.substr(1, close - 1));
    const std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      auto port = parse_port(rest.substr(1));
      if (!port) return std::nullopt;
      a.port = *port;
    }
    if (!is_ipv6(a.ip)) return std::nullopt;
    return a;
  }
  // An unbracketed v6 address cannot carry a port, because its colons would be ambiguous: "::1"
  // has two colons and is parsed as a bare v6 address.
  const auto colons = std::count(e.begin(), e.end(), ':');
  if (colons == 1) {
    const auto c = e.find(':');
    a.ip = std::string(e.substr(0, c));
    auto port = parse_port(e.substr(c + 1));
    if (!port || !is_ipv4(a.ip)) return std::nullopt;
    a.port = *port;
    return a;
  }
  a.ip = std::string(e);
  if (!(colons == 0 ? is_ipv4(a.ip) : is_ipv6(a.ip))) return std::nullopt;
  return a;
}

NetworkSettings make_built_in() {
  NetworkSettings s;
  s.registry_url = KAVRO_BUILTIN_REGISTRY_URL;
  s.registry_us_url = KAVRO_BUILTIN_REGISTRY_US_URL;
  s.registry_eu_url = KAVRO_BUILTIN_REGISTRY_EU_URL;
  s.dns_us_host = KAVRO_BUILTIN_DNS_US_HOST;
  s.dns_eu_host = KAVRO_BUILTIN_DNS_EU_HOST;
  s.dns_json_google_url = KAVRO_BUILTIN_DNS_JSON_GOOGLE_URL;
  s.dns_json_cloudflare_url = KAVRO_BUILTIN_DNS_JSON_CLOUDFLARE_URL;
  // A malformed build setting leaves the list empty rather than guessing; the DoH lookup then
  // reports that it has no name server.
  s.doh_addresses = parse_doh_addresses(KAVRO_BUILTIN_DOH_ADDRESSES).value_or(std::vector<DohAddress>{});
  s.doh_host = KAVRO_BUILTIN_DOH_HOST;
  return s;
}

constinit ProcessLock g_mutex{AcrossFork::Hold};
std::optional<NetworkSettings> g_override;  // guarded by g_mutex
constinit ProcessValue<const NetworkSettings> g_built_in;

}  // namespace

std::optional<std::vector<DohAddress>> parse_doh_addresses(std::string_view list) {
  std::vector<DohAddress> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(";,", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view e = list.substr(start, end - start);
    while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
    while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
    if (!e.empty()) {
      auto a = parse_one(e);
      if (!a) return std::nullopt;
      out.push_back(std::move(*a));
    }
    // Once end reaches the list's size, start passes it and the loop ends; a trailing separator
    // only adds an empty entry, which is skipped.
    start = end + 1;
  }
  return out;
}

const NetworkSettings& built_in_network_settings() { return g_built_in.get(&make_built_in); }

NetworkSettings network_settings() {
  // The built-in set is fetched before g_mutex is taken, so making it never runs under that lock.
  const NetworkSettings& built_in = built_in_network_settings();
  std::lock_guard lock(g_mutex);
  return g_override ? *g_override : built_in;
}

namespace testing {

void set_network_settings(const NetworkSettings& settings) {
  std::lock_guard lock(g_mutex);
  g_override = settings;
}

void add_trusted_roots_pem(const std::string& pem) { detail::add_test_roots(pem); }

// The override and the test roots are cleared one after the other, under separate locks.
void reset_network_settings() {
  {
    std::lock_guard lock(g_mutex);
    g_override.reset();
  }
  detail::clear_test_roots();
}

}  // namespace testing
}  // namespace kavro::core::https
