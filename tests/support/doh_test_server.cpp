/*
 * Starts a Python DNS-over-HTTPS server as a child process and talks to it only through files in a
 * private temporary directory: a script file holding its answers, a JSON-lines query log, a port
 * file and a combined output file used in error messages. `start` writes a default script, forks
 * and execs the server, then polls until the port file has text or the child exits. `script` may
 * be called at any time to replace the answers, and `queries` rereads the whole log on each call.
 * The destructor terminates the child.
 */
#include "doh_test_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace kavro::test {

namespace {

using namespace std::chrono_literals;

// Beside tls_test_server.py, which it imports. (Not __FILE__: ccache may make it relative.)
std::filesystem::path doh_script() {
  // The script is found from the configured test-data directory, in a `support` directory beside
  // it.
  return std::filesystem::path(KAVRO_TEST_DATA).parent_path() / "support" / "doh_test_server.py";
}

// Writes to a sibling `.tmp` file first, so a reader of `p` sees either the old text or the new
// text and never a half-written file.
void write_atomically(const std::filesystem::path& p, const std::string& text) {
  const auto tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Replaces `p` in one step, because the temporary file is in the same directory.
  std::filesystem::rename(tmp, p);
}

}  // namespace

std::unique_ptr<DohTestServer> DohTestServer::start(const TestPki& pki, Leaf leaf, std::string& error, const std::string& bind) {
  std::unique_ptr<DohTestServer> s(new DohTestServer());
  s->bind_ = bind;
  const auto dir = s->dir_.path();
  // The script file must exist before the server reads it at startup; this default answers every
  // name with rcode 3.
  s->script(R"({"names": {}, "default": {"rcode": 3}})");
  const std::vector<std::string> argv = {"python3", doh_script().string(), "--bind", bind,
                                         "--cert", pki.cert_path(leaf).string(), "--key", pki.key_path(leaf).string(),
                                         "--script", (dir / "script.json").string(), "--log", (dir / "queries.jsonl").string(),
                                         "--port-file", (dir / "port.txt").string()};
  // These pointers point into `argv`'s strings and are built before the fork, so the child only
  // has to exec them.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out_path = (dir / "server.out").string();
  // Recorded before the fork, so the child can tell whether its parent died before
  // `PR_SET_PDEATHSIG` took effect.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork failed: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, `getppid` differs and the child exits instead of running as
    // an orphan.
    if (::getppid() != parent) ::_exit(127);
    // `O_CLOEXEC` closes only this descriptor at exec; the dup2 copies on stdout and stderr stay
    // open for Python.
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Stored now, so that when a timeout returns nullptr the destructor of `s` stops the child.
  s->pid_ = pid;
  // Python starts slowly on a machine loaded with parallel builds and tests; the wait ends as
  // soon as the port is written, so the bound only matters for a server that never comes up.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so -1 keeps the destructor from signalling or waiting on that
      // id.
      s->pid_ = -1;
      error = "DoH test server exited: " + read_text(out_path);
      return nullptr;
    }
    const std::string text = read_text(dir / "port.txt");
    // An empty result means the server has not written its port yet.
    if (!text.empty()) {
      s->port_ = std::stoi(text);
      return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  error = "DoH test server did not start within 60 s: " + read_text(out_path);
  return nullptr;  // the destructor stops it
}

DohTestServer::~DohTestServer() {
  // `pid_` is -1 when `start` reaped an exited child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Returns as soon as the child is reaped; after 5 s without exit it is killed and waited for
    // without a timeout.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

void DohTestServer::script(const std::string& json_text) { write_atomically(dir_.path() / "script.json", json_text); }

std::vector<DohQuery> DohTestServer::queries() const {
  std::vector<DohQuery> out;
  for (const auto& line : read_lines(dir_.path() / "queries.jsonl")) {
    // With exceptions off, a line that is not valid JSON becomes a discarded value and is skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    DohQuery q;
    q.method = j.value("method", "");
    if (j.contains("qname") && j["qname"].is_string()) q.qname = j["qname"];
    // `sni` stays nullopt when it is absent or not a string, so a test can tell a missing SNI from
    // an empty one.
    if (j.contains("sni") && j["sni"].is_string()) q.sni = j["sni"].get<std::string>();
    if (j.contains("content_type") && j["content_type"].is_string()) q.content_type = j["content_type"];
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace kavro::test
