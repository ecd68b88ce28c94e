// Helper processes for tests (TPM simulator, TLS and DNS servers, openssl): started from PATH
// with their output in a log file, tied to the test process's life, stopped by process id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

// Starts argv[0] from PATH with stdout and stderr appended to `log_path`. The child dies with
// the test process, so a crashed test leaves nothing running. Returns the child's id, or -1
// when fork failed.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& log_path);

// Reaps `pid` if it has exited; returns its wait status then, else nullopt.
std::optional<int> reap_if_exited(pid_t pid);

// The exit code of a wait status (128 + signal when it was killed, -1 otherwise).
int exit_code(int status);

// SIGTERM, up to 5 s for it to exit, then SIGKILL; the process is reaped either way. No-op for
// pid <= 0.
void stop_process(pid_t pid);

// Runs `argv` to completion with stdout and stderr written to `log_path`; returns the exit
// status (or -1 when it could not be started, 128 + signal when it was killed).
int run_process(const std::vector<std::string>& argv, const std::string& log_path);

}  // namespace kavro::test
