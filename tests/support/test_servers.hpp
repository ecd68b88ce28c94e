// Loopback TLS test servers for the network tests, run from tests/support/tls_test_server.py
// (Python standard library) with certificates made per run by the `openssl` tool.
//
//   std::string err;
//   auto pki = kavro::test::TestPki::create(err);                 // root, leaves, untrusted root
//   auto srv = kavro::test::HttpsTestServer::start(*pki, kavro::test::Leaf::Trusted, err);
//   srv->script(R"({"routes": {"/v1/verify/key/abc": [{"status": 200, "body": "{...}"}]}})");
//   ... point the library at srv->url() (kavro/core/https/testing.hpp adds pki->root_pem()) ...
//   EXPECT_EQ(srv->requests().size(), 1u);
//
// Servers listen on 127.0.0.1 (or another 127.0.0.0/8 address) only, on a free port whose digits
// never contain "409", and are stopped by their process id when the object goes; a crashed test
// takes them with it. Start failures are returned as null with the reason in `error`: tests fail
// on them, they never skip. See tls_test_server.py for the script format; new roles (DNS servers,
// relays) go there and get a start function here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace kavro::test {

enum class Leaf {
  Trusted,    // signed by the test root; SAN localhost, doh.test, 127.0.0.1, 127.0.0.2
  Second,     // same names and root, another key: for pin mismatches
  Untrusted,  // same names, signed by a root the library is never told about
};

class TestPki {
 public:
  static std::unique_ptr<TestPki> create(std::string& error);

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path root_pem_path() const { return dir_ / "root.pem"; }
  std::filesystem::path untrusted_root_pem_path() const { return dir_ / "untrusted-root.pem"; }
  std::filesystem::path cert_path(Leaf leaf) const;
  std::filesystem::path key_path(Leaf leaf) const;
  // PEM text of the test root (what tests add to the trusted roots).
  std::string root_pem() const { return read_text(root_pem_path()); }
  // Lower-case hex SHA-256 of the leaf's DER encoding (the certificate pin).
  const std::string& pin_hex(Leaf leaf) const { return pins_[static_cast<int>(leaf)]; }

 private:
  TempDir dir_;
  std::string pins_[3];
};

struct LoggedRequest {
  std::string method;
  std::string path;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> sni;
  std::string tls_version;
  // When the server had read it: wall-clock milliseconds since the Unix epoch, the clock the
  // library's own rate-limit deadlines are kept in.
  std::uint64_t time_ms = 0;

  const std::string* header(const std::string& name) const;
};

// How long a server may take to listen. Starting the Python interpreter alone costs a second
// or two of processor time, which a fully loaded machine may stretch to half a minute; the limit
// only ends a start that never comes.
inline constexpr std::chrono::seconds kServerStartLimit{120};

// A process started by a fixture, stopped (SIGTERM, then SIGKILL) by its pid.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }
  // Runs tls_test_server.py with `args`; waits for its port file. Ports with "409" are refused.
  bool start(const std::vector<std::string>& args, const std::filesystem::path& work, std::string& error);
  void stop();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class HttpsTestServer {
 public:
  static std::unique_ptr<HttpsTestServer> start(const TestPki& pki, Leaf leaf, std::string& error,
                                                const std::string& bind = "127.0.0.1");

  int port() const { return proc_.port(); }
  pid_t pid() const { return proc_.pid(); }
  // "https://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "") const;
  // "https://localhost:PORT" followed by `path`.
  std::string localhost_url(const std::string& path = "") const;

  // Replaces the script (JSON text, see tls_test_server.py); takes effect for the next request.
  void script(const std::string& json_text);
  // The HTTP requests the server has answered (or started answering), in order.
  std::vector<LoggedRequest> requests() const;
  // TLS connections whose handshake completed.
  std::size_t tls_connections() const;

 private:
  TempDir dir_;
  ServerProcess proc_;
  std::string bind_;
};

class ConnectProxy {
 public:
  static std::unique_ptr<ConnectProxy> start(std::string& error);
  int port() const { return proc_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The CONNECT targets asked for, in order ("127.0.0.1:PORT").
  std::vector<std::string> targets() const;

 private:
  TempDir dir_;
  ServerProcess proc_;
};

// A loopback port on which nothing listens (connections are refused), without "409".
int refused_port();

// A loopback listener whose queue is full and never taken from: the kernel drops further
// connection attempts, which stay in progress until the client gives up.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int port() const { return port_; }  // 0 when it could not be set up

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// Reads a JSON-lines file into its lines (missing file: none).
std::vector<std::string> read_lines(const std::filesystem::path& p);

}  // namespace kavro::test
