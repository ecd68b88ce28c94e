// Kills a process writing state files at random moments, over and over, checking after each
// kill what the files hold.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace kavro::test {

// The child side: set up, call signal_ready(ready_fd), then write forever. A child that fails
// ends with _exit(code) and the parent reports its status.
using KillLoopWriter = std::function<void(int ready_fd)>;

inline void signal_ready(int fd) {
  const char c = 'r';
  if (::write(fd, &c, 1) != 1) ::_exit(90);
  ::close(fd);
}

struct KillLoopLimits {
  int iterations = 150;
  // The loop stops early once it has run this long; the count above is reached on any ordinary
  // machine well before.
  std::chrono::seconds budget{60};
  // Kills land uniformly between the child's ready signal and this long after it.
  std::chrono::microseconds max_delay{20000};
};

// Forks the writer (the caller must hold no threads that the child could need), waits for it to
// be ready, kills it with SIGKILL after a random delay, then runs `check`. Returns the kills done.
inline int kill_loop(const std::string& kind, const KillLoopLimits& limits, const KillLoopWriter& writer,
                     const std::function<void(int iteration)>& check) {
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay(0, limits.max_delay.count());
  SCOPED_TRACE(kind + ", random seed " + std::to_string(seed));
  const auto deadline = std::chrono::steady_clock::now() + limits.budget;
  int kills = 0;
  for (int i = 0; i < limits.iterations && std::chrono::steady_clock::now() < deadline; ++i) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      ADD_FAILURE() << "pipe";
      return kills;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      writer(pipe_fds[1]);
      ::_exit(91);  // writers never return
    }
    ::close(pipe_fds[1]);
    pollfd p{pipe_fds[0], POLLIN, 0};
    char c = 0;
    const bool ready = ::poll(&p, 1, 30000) == 1 && ::read(pipe_fds[0], &c, 1) == 1;
    ::close(pipe_fds[0]);
    if (ready) ::usleep(static_cast<useconds_t>(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ready || !WIFSIGNALED(status)) {
      ADD_FAILURE() << kind << ": the writer stopped by itself (status " << status << ") at iteration " << i;
      return kills;
    }
    ++kills;
    check(i);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << kind << ": state broken after kill " << i;
      return kills;
    }
  }
  return kills;
}

// Files below `dir` that look like a writer's temporary file.
inline std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace kavro::test
