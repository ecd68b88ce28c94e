// kavro-build-verify: accepts or rejects one signed build manifest against two trusted public
// keys. It reads three files, writes none and keeps no state.
//
// Exit status: 0 when the manifest is accepted (and after --help or --version); 1 when a file
// cannot be read, the Ed25519 key file is not 32 bytes or the manifest is rejected; 2 on a
// usage error; 101 on a fatal error (the log set-up failed, or the result could not be written).
#pragma once

#include <optional>
#include <string>

#include "kavro/build_verify/command_line.hpp"
#include "kavro/common/result.hpp"
#include "kavro/core/build_manifest/manifest.hpp"

namespace kavro::build_verify {

inline constexpr int kExitAccepted = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFatal = 101;

// A failure carried to the process entry.
struct ProgramError {
  std::string message;
  std::optional<std::string> cause;  // the operating system's text, "... (os error N)"
  bool fatal = false;                // ends the program outside the normal error report

  // "message", and for an error with a cause a blank line, "Caused by:" and the cause
  // indented by four spaces.
  std::string report() const;
};

// Steps after parsing: log set-up, the three reads, the verification and the output.
Result<void, ProgramError> build_verify_main(const Cli& cli);

// The block --show prints: "Verified BuildManifest:" and twelve lines of two spaces, the
// label padded to a total width of 27 characters, and the value as it stands.
std::string details_block(const core::BuildManifest& manifest);

// The whole program: parses `argv`, runs build_verify_main, reports a failure on standard
// error and returns the exit status.
int run(int argc, const char* const* argv);

}  // namespace kavro::build_verify
