/*
 * Writes text to a file descriptor until all of it is out, and builds the failure report and the
 * --show details block that program.cpp writes through it.
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "kavro/build_verify/program.hpp"

namespace kavro::build_verify {

std::error_code write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A write interrupted by a signal is retried instead of being reported as a failure.
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // A short write leaves the rest for the next pass: 10 bytes written of 25 leaves the last 15.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string ProgramError::report() const {
  if (!cause) return message;
  return message + "\n\nCaused by:\n    " + *cause;
}

std::string details_block(const core::BuildManifest& m) {
  // Values are written as they stand, unquoted; only the three signature-block texts are
  // not covered by a signature.
  const auto line = [](std::string_view label, std::string_view value) {
    // Two spaces, then the label left-aligned in 25 columns, so every value starts in column 28.
    return fmt::format("  {:<25}{}\n", label, value);
  };
  std::string out = "Verified BuildManifest:\n";
  out += line("primitive:", m.primitive.debug_form());
  out += line("build_id:", m.build_id);
  out += line("target:", m.target);
  out += line("binary_hash:", m.binary_hash);
  out += line("binary_version:", m.binary_version);
  out += line("generated_at:", m.generated_at);
  out += line("manifest_hash:", m.manifest_hash);
  out += line("manifest_schema_version:", m.manifest_schema_version);
  out += line("signature.classical_alg:", m.signature.classical_algorithm);
  out += line("signature.pqc_alg:", m.signature.pqc_algorithm);
  out += line("signature.key_id:", m.signature.key_id);
  // Only whether extras exist is shown, never their content.
  out += line("extras:", m.extras ? "present" : "none");
  return out;
}

}  // namespace kavro::build_verify
