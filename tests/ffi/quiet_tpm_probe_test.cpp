// A host on a machine without a TPM device node: importing a key falls back to the key file as
// before, and nothing of the TPM stack's own logging reaches the host's standard error. The
// import runs in a child process so that its file descriptor 2 can be captured whole.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kavro/keyring/platform.hpp"
#include "kavro_verify.h"
#include "test_support.hpp"

namespace kavro::ffi {
namespace {

namespace fs = std::filesystem;
using kavro::test::TempDir;

int g_log_fd = -1;

void write_log_line(int32_t level, const char* target, const char* message) {
  const std::string line = std::to_string(level) + "|" + target + "|" + message + "\n";
  if (::write(g_log_fd, line.data(), line.size()) < 0) ::_exit(90);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct ChildRun {
  int exit_code = -1;
  std::string standard_error;
  std::vector<std::string> log_lines;  // "level|target|message", as the callback received them
};

// Creates a handle and imports a key in a child process whose platform root is `root`.
ChildRun import_key_in_child(const fs::path& root, const fs::path& work) {
  const fs::path err = work / "stderr.txt";
  const fs::path log = work / "log.txt";
  const fs::path data = work / "data";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    g_log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err_fd < 0 || null_fd < 0 || g_log_fd < 0 || ::dup2(err_fd, 2) < 0 || ::dup2(null_fd, 1) < 0) ::_exit(91);
    // The TPM stack's default: its errors go to standard error.
    ::unsetenv("TSS2_LOG");
    ::unsetenv("KAVRO_KEY_PATH");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("KAVRO_DATA_DIR", data.c_str(), 1);
    ::setenv("HOME", work.c_str(), 1);
    ::setenv("KAVRO_LOG", "debug", 1);
    if (::chdir(work.c_str()) != 0) ::_exit(92);
    keyring::testing::set_platform_root(root);
    kavro_verify_set_log_callback(&write_log_line);
    KavroVerifyHandle* h = kavro_verify_init();
    if (!h) ::_exit(93);
    const std::vector<std::uint8_t> seed(32, 0x42);
    const int32_t rc = kavro_verify_import_key(h, seed.data(), seed.size());
    kavro_verify_destroy(h);
    ::_exit(rc == 0 ? 0 : 94);
  }
  ChildRun run;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return run;
  run.exit_code = WEXITSTATUS(status);
  run.standard_error = slurp(err);
  for (auto& line : lines_of(slurp(log))) {
    // Paths below the test directory differ from run to run.
    for (std::string::size_type at; (at = line.find(work.string())) != std::string::npos;)
      line.replace(at, work.string().size(), "<work>");
    for (std::string::size_type at; (at = line.find(root.string())) != std::string::npos;)
      line.replace(at, root.string().size(), "<root>");
    run.log_lines.push_back(line);
  }
  return run;
}

// A line in the TPM stack's own log format, e.g.
// "ERROR:tcti:src/tss2-tcti/tctildr.c:428:Tss2_TctiLdr_Initialize_Ex() Failed to instantiate TCTI".
bool is_tpm_stack_line(const std::string& line) {
  return line.find(":src/tss2-") != std::string::npos || line.rfind("ERROR:tcti:", 0) == 0 ||
         line.rfind("WARNING:tcti:", 0) == 0;
}

TEST(QuietTpmProbe, ImportWithoutDeviceNodesKeepsTheTpmStackOffStandardError) {
  TempDir root;
  TempDir work;
  const ChildRun run = import_key_in_child(root.path(), work.path());
  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
  for (const auto& line : lines_of(run.standard_error)) EXPECT_FALSE(is_tpm_stack_line(line)) << line;

  // The library still tells the story itself, line for line as a missing device always did.
  const std::string context_error = "tcti:IO failure (0x000a000a)";
  const std::vector<std::string> expected = {
      "3|kavro_keyring::platform::tpm::wrapping|GENESIS: Creating new TPM signing key for AES derivation, "
      "alias=\"agent_signing\"",
      "4|kavro_keyring::platform::tpm::detection|TPM: using device <root>/dev/tpm0",
      "4|kavro_keyring::platform::tpm::detection|TPM: creating context",
      "1|kavro_keyring::platform::tpm::detection|TPM: failed to create context: " + context_error,
      "2|kavro_keyring::software|TPM-backed import failed - falling back to software-only, error=Hardware security "
      "error: Failed to create TPM context: " + context_error,
      "3|kavro_keyring::software|Ed25519 key imported successfully, alias=\"agent_signing\"",
  };
  const auto first = std::find(run.log_lines.begin(), run.log_lines.end(), expected.front());
  ASSERT_NE(first, run.log_lines.end());
  ASSERT_GE(run.log_lines.end() - first, static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EXPECT_TRUE(fs::exists(work.path() / "data" / "agent_signing.key"));
}

}  // namespace
}  // namespace kavro::ffi
