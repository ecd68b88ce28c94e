// A loopback DNS-over-HTTPS test server (doh_test_server.py): RFC 8484 wire messages built and
// parsed by the Python side itself, scripted answers per query name, and a log of every query
// with the SNI that arrived.
//
//   auto doh = DohTestServer::start(*pki, Leaf::Trusted, err, "127.0.0.2");
//   doh->script(R"({"names": {"_kavro-verify.us.test": {"records": [{"type": "TXT", "strings": ["..."]}]}}})");
//   ... doh->queries() ...
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_servers.hpp"

namespace kavro::test {

struct DohQuery {
  std::string method;
  std::string qname;
  std::optional<std::string> sni;
  std::string content_type;
};

class DohTestServer {
 public:
  static std::unique_ptr<DohTestServer> start(const TestPki& pki, Leaf leaf, std::string& error,
                                              const std::string& bind = "127.0.0.1");
  DohTestServer(const DohTestServer&) = delete;
  DohTestServer& operator=(const DohTestServer&) = delete;
  ~DohTestServer();

  int port() const { return port_; }
  const std::string& bind() const { return bind_; }
  void script(const std::string& json_text);
  std::vector<DohQuery> queries() const;

 private:
  DohTestServer() = default;
  TempDir dir_;
  std::string bind_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kavro::test
