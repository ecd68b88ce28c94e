// FOR TESTS ONLY. Nothing in the library calls these functions, the shared library exports none
// of them (it exports only the C interface), and no environment variable reaches them.
//
// In-process tests point every built-in endpoint (registry URLs, DNS zones, DNS JSON URLs, DoH
// addresses and host name) at loopback servers, and add the per-run test root to the trusted
// roots, beside the compiled-in ones:
//
//   kavro::core::https::testing::ScopedNetworkSettings net(settings, pki.root_pem());
//
// Clients built while the override is in force use it; clients built before keep what they
// were built with. Overrides do not nest: the destructor restores the built-in values.
#pragma once

#include <string>

#include "kavro/core/https/network_settings.hpp"

namespace kavro::core::https::testing {

// Replaces every endpoint at once.
void set_network_settings(const NetworkSettings& settings);
// Adds PEM certificates to the trusted roots of every client built afterwards.
void add_trusted_roots_pem(const std::string& pem);
// Back to the built-in endpoints and the compiled-in roots only.
void reset_network_settings();

class ScopedNetworkSettings {
 public:
  ScopedNetworkSettings(const NetworkSettings& settings, const std::string& extra_roots_pem = {}) {
    set_network_settings(settings);
    if (!extra_roots_pem.empty()) add_trusted_roots_pem(extra_roots_pem);
  }
  ScopedNetworkSettings(const ScopedNetworkSettings&) = delete;
  ScopedNetworkSettings& operator=(const ScopedNetworkSettings&) = delete;
  ~ScopedNetworkSettings() { reset_network_settings(); }
};

}  // namespace kavro::core::https::testing
