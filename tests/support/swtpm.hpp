// A software TPM 2.0 (swtpm) for tests: one process per fixture, listening on 127.0.0.1 on a
// free pair of ports, with its own state directory, stopped by its process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"  // run_process, for the users of this header
#include "test_support.hpp"

namespace kavro::test {

class Swtpm {
 public:
  // Starts swtpm with a manufactured, started-up TPM (fresh PCRs, empty NV, empty owner
  // authorization). Returns null and says why in `error` when it cannot be started: callers
  // fail the test on that, they never skip.
  static std::unique_ptr<Swtpm> start(std::string& error);

  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;
  // Stops the process by its pid (SIGTERM, then SIGKILL) and removes the state directory.
  ~Swtpm();

  // The TCTI loader text that reaches this TPM, e.g. "swtpm:host=127.0.0.1,port=40123".
  std::string tcti() const;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Runs a tpm2-tools program (e.g. "tpm2_nvdefine") against this TPM. Returns "" on success,
  // else the program's exit status and output.
  std::string tpm2(const std::string& tool, std::vector<std::string> args) const;

  // Stores `bytes` as the EK certificate in NV index 0x01C0000A, the way platform
  // manufacturers provision it (platform hierarchy, readable with owner authorization).
  std::string provision_ek_certificate(const std::vector<std::uint8_t>& bytes) const;

 private:
  Swtpm() = default;
  TempDir state_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kavro::test
