/*
 * Starts and inspects the loopback fixtures that tests talk to. TestPki drives the `openssl`
 * command line to make two roots and three leaves in a temporary directory, and records each
 * leaf's SHA-256 pin. ServerProcess launches the Python test server, waits for it to write its
 * port to a file, and retries when the port's digits hold "409". HttpsTestServer and ConnectProxy
 * each wrap a ServerProcess, hand it a script and log paths in their own directory, and read those
 * JSON-lines logs back through read_lines. refused_port and FullListener use plain sockets to give
 * ports where connections are refused or hang.
 */
#include "test_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path server_script() {
  // Beside tests/data, whose absolute path every test program is built with.
  return std::filesystem::path(KAVRO_TEST_DATA).parent_path() / "support" / "tls_test_server.py";
}

// Matches anywhere in the decimal text: 40912 and 34091 are both rejected, 40192 is not.
bool has_409(int port) { return std::to_string(port).find("409") != std::string::npos; }

// Sets `error` only on failure and never clears it, so callers clear it once and test it after
// every step. The output is returned either way.
std::string openssl(const std::filesystem::path& dir, std::vector<std::string> args, std::string& error) {
  // With "openssl" prepended, args[1] is the subcommand named in the error text.
  args.insert(args.begin(), "openssl");
  const std::string log = (dir / "openssl.log").string();
  // Removed first so that a log left by an earlier call in the same directory is not read as this
  // call's output.
  std::filesystem::remove(log);
  const int status = run_process(args, log);
  std::string out = read_text(log);
  if (status != 0) {
    error = "openssl " + args[1] + " failed (" + std::to_string(status) + "): " + out;
  }
  return out;
}

// Returns "" when openssl fails or prints no '='; `error` then holds the reason.
std::string fingerprint_hex(const std::filesystem::path& dir, const std::filesystem::path& cert, std::string& error) {
  const std::string out = openssl(dir, {"x509", "-in", cert.string(), "-noout", "-fingerprint", "-sha256"}, error);
  const auto eq = out.find('=');
  if (eq == std::string::npos) {
    if (error.empty()) error = "no fingerprint in: " + out;
    return {};
  }
  std::string hex;
  // Only the text after '=' is kept, so the label before it cannot add letters. Colons are dropped
  // and digits lowered: "AB:0F" becomes "ab0f".
  for (char c : out.substr(eq + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// Gives the file stem used by cert_path and key_path. The trailing return covers values outside
// the enum.
const char* leaf_name(Leaf l) {
  switch (l) {
    case Leaf::Trusted: return "leaf";
    case Leaf::Second: return "second-leaf";
    case Leaf::Untrusted: return "untrusted-leaf";
  }
  return "leaf";
}

}  // namespace

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  std::string line;
  // Blank lines are skipped. A missing file fails to open, so getline stops at once and the result
  // is empty.
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// ----------------------------------------------------------------------------------------------

std::filesystem::path TestPki::cert_path(Leaf leaf) const { return dir_ / (std::string(leaf_name(leaf)) + ".pem"); }
std::filesystem::path TestPki::key_path(Leaf leaf) const { return dir_ / (std::string(leaf_name(leaf)) + ".key"); }

// Order matters: leaf.ext must exist before any leaf is signed, and each root before the leaves it
// signs. Any failed step stops the rest and yields null.
std::unique_ptr<TestPki> TestPki::create(std::string& error) {
  std::unique_ptr<TestPki> pki(new TestPki());
  const auto d = pki->dir();
  // openssl only writes `error` on failure, so it must start empty for the checks below to mean
  // anything.
  error.clear();
  write_text(d / "leaf.ext",
             "subjectAltName=DNS:localhost,DNS:doh.test,IP:127.0.0.1,IP:127.0.0.2\n"
             "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  // A P-256 key, then a self-signed CA certificate valid for three days.
  const auto make_root = [&](const std::string& name, const std::string& cn) {
    openssl(d, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", (d / (name + ".key")).string()},
            error);
    if (!error.empty()) return;
    openssl(d, {"req", "-x509", "-new", "-key", (d / (name + ".key")).string(), "-sha256", "-days", "3", "-subj",
                "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign", "-out", (d / (name + ".pem")).string()},
            error);
  };
  // Key, request for CN=localhost, then a certificate signed by `root`'s key with leaf.ext's names
  // and usages, valid for two days.
  const auto make_leaf = [&](const std::string& name, const std::string& root) {
    const std::string key = (d / (name + ".key")).string();
    openssl(d, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}, error);
    if (!error.empty()) return;
    openssl(d, {"req", "-new", "-key", key, "-subj", "/CN=localhost", "-out", (d / (name + ".csr")).string()}, error);
    if (!error.empty()) return;
    openssl(d, {"x509", "-req", "-in", (d / (name + ".csr")).string(), "-CA", (d / (root + ".pem")).string(), "-CAkey",
                (d / (root + ".key")).string(), "-CAcreateserial", "-days", "2", "-sha256", "-extfile",
                (d / "leaf.ext").string(), "-out", (d / (name + ".pem")).string()},
            error);
  };
  make_root("root", "Kavro Test Root");
  if (error.empty()) make_root("untrusted-root", "Kavro Untrusted Test Root");
  if (error.empty()) make_leaf("leaf", "root");
  if (error.empty()) make_leaf("second-leaf", "root");
  if (error.empty()) make_leaf("untrusted-leaf", "untrusted-root");
  // pins_ is indexed by the enum's value (0 to 2), which matches pin_hex.
  for (Leaf l : {Leaf::Trusted, Leaf::Second, Leaf::Untrusted}) {
    if (!error.empty()) return nullptr;
    pki->pins_[static_cast<int>(l)] = fingerprint_hex(d, pki->cert_path(l), error);
  }
  if (!error.empty()) return nullptr;
  return pki;
}

// ----------------------------------------------------------------------------------------------

bool ServerProcess::start(const std::vector<std::string>& args, const std::filesystem::path& work, std::string& error) {
  error.clear();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto port_file = work / "port.txt";
    // Removed so that a port from an earlier attempt is never read as this one's.
    std::filesystem::remove(port_file);
    std::vector<std::string> argv = {"python3", server_script().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--port-file");
    argv.push_back(port_file.string());
    const std::string log = (work / "server.out").string();
    pid_ = spawn_process(argv, log);
    if (pid_ < 0) {
      error = std::string("fork failed: ") + std::strerror(errno);
      return false;
    }
    // Python starts slowly on a machine loaded with parallel builds and tests; the wait ends as
    // soon as the port is written, so the bound only matters for a server that never comes up.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A server that died before writing its port will never write it, so the wait ends with its
      // log as the reason.
      if (reap_if_exited(pid_)) {
        pid_ = -1;
        error = "test server exited: " + read_text(log);
        return false;
      }
      const std::string text = read_text(port_file);
      if (!text.empty()) {
        // std::stoi reads the leading digits of the file's text.
        port_ = std::stoi(text);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // stop() resets port_ to 0 after a rejected attempt, so a nonzero value here comes from this
    // attempt.
    if (port_ == 0) {
      stop();
      error = "test server did not start within 60 s: " + read_text(log);
      return false;
    }
    if (!has_409(port_)) return true;
    stop();  // a port whose digits hold "409" could be taken for a nonce conflict in messages
  }
  error = "no usable port after 5 attempts";
  return false;
}

// Safe to call repeatedly and before start; the destructor relies on that.
void ServerProcess::stop() {
  if (pid_ <= 0) return;
  stop_process(pid_);
  pid_ = -1;
  port_ = 0;
}

// ----------------------------------------------------------------------------------------------

const std::string* LoggedRequest::header(const std::string& name) const {
  // Compares names without regard to case and returns the first match. The pointer refers into
  // `headers` and lives as long as this request is unchanged.
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &v;
  }
  return nullptr;
}

std::unique_ptr<HttpsTestServer> HttpsTestServer::start(const TestPki& pki, Leaf leaf, std::string& error,
                                                        const std::string& bind) {
  std::unique_ptr<HttpsTestServer> s(new HttpsTestServer());
  s->bind_ = bind;
  // Written before the process starts, so the server finds a script from its first request on.
  s->script(R"({"routes": {}})");
  if (!s->proc_.start({"https", "--bind", bind, "--cert", pki.cert_path(leaf).string(), "--key",
                       pki.key_path(leaf).string(), "--script", (s->dir_ / "script.json").string(), "--log",
                       (s->dir_ / "requests.jsonl").string()},
                      s->dir_.path(), error))
    return nullptr;
  return s;
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://" + bind_ + ":" + std::to_string(port()) + path;
}
// Uses the name "localhost" so that hostname checks against the leaf's SAN entries can be made.
std::string HttpsTestServer::localhost_url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port()) + path;
}

// The file is written beside the target and then renamed over it, so the server reads either the
// old script or the new one, never half of one.
void HttpsTestServer::script(const std::string& json_text) {
  const auto tmp = dir_ / "script.json.tmp";
  write_text(tmp, json_text);
  std::filesystem::rename(tmp, dir_ / "script.json");
}

// Each log line becomes one request. Missing keys or bad JSON throw from nlohmann::json; a null
// sni or tls_version leaves the field at its default.
std::vector<LoggedRequest> HttpsTestServer::requests() const {
  std::vector<LoggedRequest> out;
  for (const auto& line : read_lines(dir_ / "requests.jsonl")) {
    const auto j = nlohmann::json::parse(line);
    LoggedRequest r;
    r.method = j.at("method").get<std::string>();
    r.path = j.at("path").get<std::string>();
    for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    r.body = j.at("body").get<std::string>();
    if (j.at("sni").is_string()) r.sni = j.at("sni").get<std::string>();
    if (j.at("tls_version").is_string()) r.tls_version = j.at("tls_version").get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

// Counts the lines of the side log whose object has no "failed" key.
std::size_t HttpsTestServer::tls_connections() const {
  std::size_t n = 0;
  for (const auto& line : read_lines(dir_ / "requests.jsonl.conn"))
    if (!nlohmann::json::parse(line).contains("failed")) ++n;
  return n;
}

std::unique_ptr<ConnectProxy> ConnectProxy::start(std::string& error) {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  if (!p->proc_.start({"proxy", "--log", (p->dir_ / "connects.jsonl").string()}, p->dir_.path(), error)) return nullptr;
  return p;
}

std::vector<std::string> ConnectProxy::targets() const {
  std::vector<std::string> out;
  for (const auto& line : read_lines(dir_ / "connects.jsonl"))
    out.push_back(nlohmann::json::parse(line).at("target").get<std::string>());
  return out;
}

// Port 0 in the zeroed address lets the kernel pick a free loopback port, which getsockname then
// reports. Returns 0 when no socket can be made or 50 picks all fail or hold "409".
int refused_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    ::close(fd);  // bound but never listening: connections to it are refused until someone takes it
    if (port > 0 && !has_409(port)) return port;
  }
  return 0;
}

// port_ is set only at the end, so any failed step leaves port() at 0. Sockets opened before the
// failure are still closed by the destructor.
FullListener::FullListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  // A queue of length 0 holds one connection; the second attempt is left waiting as well.
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    fillers_.push_back(fd);
    // Non-blocking connects return EINPROGRESS while the handshake is pending; that still counts
    // as filling the queue.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) return;
  }
  port_ = ntohs(addr.sin_port);
}

FullListener::~FullListener() {
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace kavro::test
