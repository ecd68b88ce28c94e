// Helper processes for tests (TPM simulator, TLS and DNS servers, openssl): started from PATH
// with their output in a log file, tied to the test process's life, stopped by process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {

// Starts argv[0] from PATH with stdout and stderr appended to `log_path`. The child dies with
// the test process, so a crashed test leaves nothing running. Returns the child's id, or -1
// when fork failed.
inline pid_t spawn_process(const std::vector<std::string>& argv, const std::string& log_path) {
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
inline std::optional<int> reap_if_exited(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return status;
  return std::nullopt;
}

// The exit code of a wait status (128 + signal when it was killed, -1 otherwise).
inline int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// SIGTERM, up to 5 s for it to exit, then SIGKILL; the process is reaped either way. No-op for
// pid <= 0.
inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap_if_exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Runs `argv` to completion with stdout and stderr written to `log_path`; returns the exit
// status (or -1 when it could not be started, 128 + signal when it was killed).
inline int run_process(const std::vector<std::string>& argv, const std::string& log_path) {
  const pid_t pid = spawn_process(argv, log_path);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code(status);
}

// Runs `body` in a forked child that ends with _exit(body()), its standard error appended to
// `stderr_path`, and waits at most `limit` for it (then kills it by its id). Returns the wait
// status, or nullopt when the child could not be started or had to be killed. For tests whose
// fault is the process aborting: the abort is seen here instead of ending the test program.
// Fork before starting threads: the child has only the thread that forked.
template <class F>
std::optional<int> run_in_child(F&& body, const std::string& stderr_path, std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    ::_exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = reap_if_exited(pid)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace kavro::test
