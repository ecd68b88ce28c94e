// Runs the built kavro-build-verify in a child process and collects what it writes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

extern char** environ;

namespace kavro::test {

struct ProgramRun {
  int status = -1;  // exit status, or minus the signal number
  std::string out;
  std::string err;
};

inline std::filesystem::path program_path() {
  const char* dir = std::getenv("KAVRO_TEST_BINARY_DIR");
  return std::filesystem::path(dir ? dir : ".") / "build-verify" / "kavro-build-verify";
}

// Far beyond what any run takes on a loaded machine; it only ends a run that hangs.
inline constexpr std::chrono::seconds kProgramLimit{120};

// Spawns the program in `cwd` and collects both output streams. With `closed_stdout` its
// standard output is a pipe nobody reads from. A program still running after kProgramLimit is
// killed by its process id; the run then ends as killed by SIGKILL, with a note on stderr.
inline ProgramRun run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                              bool closed_stdout = false) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (closed_stdout) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  const std::string path = program_path().string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn " + path);

  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + kProgramLimit;
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
  };
  bool killed = false;
  const auto kill_it = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };
  std::array<pollfd, 2> fds = {pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int ready = ::poll(fds.data(), fds.size(), left_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (killed) break;  // something it left behind holds the pipes open
      kill_it();
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  // A program that closed its output yet runs on is waited for only until the same deadline.
  std::optional<int> wstatus;
  while (!(wstatus = reap_if_exited(pid))) {
    if (left_ms() == 0) {
      kill_it();
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      wstatus = status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.status = WIFEXITED(*wstatus) ? WEXITSTATUS(*wstatus) : -WTERMSIG(*wstatus);
  if (killed) run.err += "\n[still running after " + std::to_string(kProgramLimit.count()) + " s: killed]\n";
  return run;
}

}  // namespace kavro::test
