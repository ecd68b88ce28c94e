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

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

// Starts argv[0] from PATH with stdout and stderr sent to `log_path`. The child dies with the
// test process, so a crashed test leaves no TPM running.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  ::execvp(args[0], args.data());
  static constexpr char kNotRun[] = "cannot execute ";
  (void)!::write(STDERR_FILENO, kNotRun, sizeof kNotRun - 1);
  (void)!::write(STDERR_FILENO, args[0], std::strlen(args[0]));
  static constexpr char kHint[] = " (not installed or not on PATH)\n";
  (void)!::write(STDERR_FILENO, kHint, sizeof kHint - 1);
  ::_exit(127);
}

// Reaps `pid` if it has exited; returns its wait status then, else nullopt.
std::optional<int> reap_if_exited(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return status;
  return std::nullopt;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// 127.0.0.1 at `port` (0: any free port).
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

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
    if (port > 0 && port < 65535 && can_bind(port + 1)) return port;
  }
  return 0;
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap_if_exited(pid)) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int run_process(const std::vector<std::string>& argv, const std::string& log_path) {
  const pid_t pid = spawn(argv, log_path);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code(status);
}

std::unique_ptr<Swtpm> Swtpm::start(std::string& error) {
  std::unique_ptr<Swtpm> tpm(new Swtpm());
  const std::string log_path = (tpm->state_ / "swtpm.log").string();
  error.clear();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port_pair();
    if (port == 0) {
      error = "no free port pair on 127.0.0.1";
      continue;
    }
    const std::vector<std::string> argv = {
        "swtpm", "socket", "--tpm2",
        "--server", "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1",
        "--ctrl", "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=127.0.0.1",
        "--tpmstate", "dir=" + tpm->state_.path().string(),
        "--flags", "not-need-init,startup-clear"};
    const pid_t pid = spawn(argv, log_path);
    if (pid < 0) {
      error = std::string("fork failed: ") + std::strerror(errno);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < deadline) {
      if (auto status = reap_if_exited(pid)) {
        // Most often another process took one of the ports in the meantime: try another pair.
        error = "swtpm exited with status " + std::to_string(exit_code(*status)) + ": " + read_text(log_path);
        exited = true;
      } else if (accepts_connections(port)) {
        tpm->pid_ = pid;
        tpm->port_ = port;
        return tpm;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (!exited) {
      stop(pid);
      error = "swtpm did not accept connections within 10 s: " + read_text(log_path);
    }
  }
  return nullptr;
}

Swtpm::~Swtpm() { stop(pid_); }

std::string Swtpm::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

std::string Swtpm::tpm2(const std::string& tool, std::vector<std::string> args) const {
  const std::string log_path = (state_ / (tool + ".log")).string();
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-T");
  argv.push_back(tcti());
  const int status = run_process(argv, log_path);
  if (status == 0) return "";
  return tool + " exited with status " + std::to_string(status) + ": " + read_text(log_path);
}

std::string Swtpm::provision_ek_certificate(const std::vector<std::uint8_t>& bytes) const {
  const auto cert_path = state_ / "ek_cert.der";
  write_text(cert_path, std::string(bytes.begin(), bytes.end()));
  if (auto e = tpm2("tpm2_nvdefine", {"0x01C0000A", "-C", "p", "-s", std::to_string(bytes.size()), "-a",
                                      "ppwrite|ppread|ownerread|authread|no_da|platformcreate"});
      !e.empty())
    return e;
  return tpm2("tpm2_nvwrite", {"0x01C0000A", "-C", "p", "-i", cert_path.string()});
}

}  // namespace kavro::test
