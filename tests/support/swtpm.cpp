/*
 * Runs swtpm as a child process on two loopback TCP ports, a command port P and a control port P +
 * 1, with its TPM state and its logs in the object's state directory. `start` picks a free pair,
 * spawns swtpm and polls until the command port accepts a connection. It retries with a fresh
 * pair, up to five attempts, when the child exits or never comes up. `tpm2` runs a TPM
 * command-line tool against the simulator through the `tcti` string, and
 * `provision_ek_certificate` uses it to store certificate bytes in NV storage. The destructor
 * stops the child.
 */
#include "swtpm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "process.hpp"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

// 127.0.0.1 at `port` (0: any free port).
sockaddr_in loopback(int port) {
  // Zero-initialised, with the address and port in network byte order; port 0 lets the kernel
  // choose one at bind time.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// The socket is closed at once, so the port is known to be free only at the moment of the check.
bool can_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port P on loopback that is free now, with P + 1 free as well (swtpm's control channel).
int free_port_pair() {
  // Binding to port 0 and reading the result back with getsockname gives a kernel-chosen port; P +
  // 1 is then checked separately. After 50 failed tries the result is 0.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    ::close(fd);
    // `port < 65535` keeps P + 1 a valid port: 65535 would need 65536.
    if (port > 0 && port < 65535 && can_bind(port + 1)) return port;
  }
  return 0;
}

// A successful connect means swtpm is listening on its command port.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<Swtpm> Swtpm::start(std::string& error) {
  std::unique_ptr<Swtpm> tpm(new Swtpm());
  const std::string log_path = (tpm->state_ / "swtpm.log").string();
  // Cleared, so that on failure `error` holds the reason from the last attempt only.
  error.clear();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port_pair();
    if (port == 0) {
      // The loop moves on to the next attempt; after five attempts, nullptr is returned with the
      // last error.
      error = "no free port pair on 127.0.0.1";
      continue;
    }
    const std::vector<std::string> argv = {
        "swtpm", "socket", "--tpm2",
        "--server", "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1",
        "--ctrl", "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=127.0.0.1",
        "--tpmstate", "dir=" + tpm->state_.path().string(),
        "--flags", "not-need-init,startup-clear"};
    const pid_t pid = spawn_process(argv, log_path);
    if (pid < 0) {
      error = std::string("fork failed: ") + std::strerror(errno);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < deadline) {
      if (auto status = reap_if_exited(pid)) {
        // Most often another process took one of the ports in the meantime: try another pair.
        error = "swtpm exited with status " + std::to_string(exit_code(*status)) + ": " + read_text(log_path);
        // Ends this attempt's wait, and the outer loop tries a new port pair.
        exited = true;
      } else if (accepts_connections(port)) {
        // The id and port are stored only once the command port answers.
        tpm->pid_ = pid;
        tpm->port_ = port;
        return tpm;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (!exited) {
      // A child that never accepted connections is stopped before the next attempt, so it does not
      // keep holding its ports.
      stop_process(pid);
      error = "swtpm did not accept connections within 30 s: " + read_text(log_path);
    }
  }
  return nullptr;
}

Swtpm::~Swtpm() { stop_process(pid_); }

std::string Swtpm::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

std::string Swtpm::tpm2(const std::string& tool, std::vector<std::string> args) const {
  // Each tool's output is appended to a log named after the tool in the state directory, and
  // quoted in the error text on failure.
  const std::string log_path = (state_ / (tool + ".log")).string();
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), args.begin(), args.end());
  // The TCTI option goes after the caller's arguments and points the tool at this simulator's
  // command port.
  argv.push_back("-T");
  argv.push_back(tcti());
  const int status = run_process(argv, log_path);
  // An empty string means success; `run_process` gives -1 when the tool could not be started and
  // 128 + signal when it was killed.
  if (status == 0) return "";
  return tool + " exited with status " + std::to_string(status) + ": " + read_text(log_path);
}

std::string Swtpm::provision_ek_certificate(const std::vector<std::uint8_t>& bytes) const {
  const auto cert_path = state_ / "ek_cert.der";
  // The certificate goes to a file first, because `tpm2_nvwrite` reads its input from the path
  // given with `-i`.
  write_text(cert_path, std::string(bytes.begin(), bytes.end()));
  // The NV index is defined in the platform hierarchy with a size equal to the certificate's byte
  // count; it is written only if the define step succeeded.
  if (auto e = tpm2("tpm2_nvdefine", {"0x01C0000A", "-C", "p", "-s", std::to_string(bytes.size()), "-a",
                                      "ppwrite|ppread|ownerread|authread|no_da|platformcreate"});
      !e.empty())
    return e;
  return tpm2("tpm2_nvwrite", {"0x01C0000A", "-C", "p", "-i", cert_path.string()});
}

}  // namespace kavro::test
