// Shared by the registry tests: three loopback registries (primary, US, EU) trusted through the
// test seam, and a recorder of the registry's log events with their fields.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavro/common/log.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/https/testing.hpp"
#include "log_recorder.hpp"
#include "test_servers.hpp"

namespace kavro::test {

using RegistryEvent = LoggedEvent;

// The registry's events (by default) out of the shared record; constructing one clears it.
class RegistryLog : public LogRecorder {
 public:
  static std::vector<RegistryEvent> events(std::string_view target = "kavro_verify_core::registry") {
    std::vector<RegistryEvent> out;
    for (auto& e : LogRecorder::events())
      if (e.target == target) out.push_back(std::move(e));
    return out;
  }
  static std::vector<std::string> messages(std::optional<log::Level> level = std::nullopt,
                                           std::string_view target = "kavro_verify_core::registry") {
    std::vector<std::string> out;
    for (const auto& e : events(target))
      if (!level || e.level == *level) out.push_back(e.message);
    return out;
  }
};

// Primary, US and EU registries on loopback, with the test root trusted and the built-in
// endpoints moved to them.
class RegistryServers {
 public:
  bool start(std::string& error) {
    pki = TestPki::create(error);
    if (!pki) return false;
    for (auto* s : {&primary, &us, &eu}) {
      *s = HttpsTestServer::start(*pki, Leaf::Trusted, error);
      if (!*s) return false;
    }
    auto net = core::https::built_in_network_settings();
    net.registry_url = primary->url();
    net.registry_us_url = us->url();
    net.registry_eu_url = eu->url();
    seam.emplace(net, pki->root_pem());
    return true;
  }

  std::unique_ptr<TestPki> pki;
  std::unique_ptr<HttpsTestServer> primary, us, eu;
  std::optional<core::https::testing::ScopedNetworkSettings> seam;

 private:
  ScopedEnv no_proxy_[6] = {{"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr}, {"ALL_PROXY", nullptr},
                            {"all_proxy", nullptr},   {"NO_PROXY", nullptr},    {"no_proxy", nullptr}};
};

inline constexpr const char* kBuildRecordJson =
    R"({"build_id":"b-1","version":"3.7.0","build_hash":"bh","file_manifest_hash":"fh","file_manifest_count":2,)"
    R"("file_manifest_json":{"version":"3.7.0","files":{"a.py":"00"}}})";

// A JSON string literal of `text` for scripts.
inline std::string json_str(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace kavro::test
