// The built-in primary registry moved to one loopback TLS server of the test-server kit, for
// tests that drive the C exports which build their own registry clients. Answers are scripted
// per path (see tls_test_server.py), e.g. the device-attestation relay paths:
//
//   LoopbackRegistry reg;  ASSERT_TRUE(reg.start(error)) << error;
//   reg.server->script(LoopbackRegistry::answer("POST /v1/integrity/ios/verify", 409, "{}"));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/https/testing.hpp"
#include "test_servers.hpp"

namespace kavro::test {

class LoopbackRegistry {
 public:
  // `registry_url` replaces the server's URL as the primary registry (e.g. a refused port).
  bool start(std::string& error, const std::optional<std::string>& registry_url = std::nullopt) {
    pki = TestPki::create(error);
    if (!pki) return false;
    server = HttpsTestServer::start(*pki, Leaf::Trusted, error);
    if (!server) return false;
    auto net = core::https::built_in_network_settings();
    net.registry_url = registry_url ? *registry_url : server->url();
    seam.emplace(net, pki->root_pem());
    return true;
  }

  // A script with one route answering every request with `status` and `body` (JSON-escaped).
  static std::string answer(const std::string& route, int status, const std::string& body) {
    return R"({"routes": {")" + route + R"(": [{"status": )" + std::to_string(status) + R"(, "body": )" +
           json_text(body) + "}]}}";
  }
  static std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  std::unique_ptr<TestPki> pki;
  std::unique_ptr<HttpsTestServer> server;
  std::optional<core::https::testing::ScopedNetworkSettings> seam;

 private:
  ScopedEnv no_proxy_[6] = {{"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr}, {"ALL_PROXY", nullptr},
                            {"all_proxy", nullptr},   {"NO_PROXY", nullptr},    {"no_proxy", nullptr}};
};

}  // namespace kavro::test
