// The command line of kavro-build-verify.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace kavro::build_verify {

// One member per option. Paths are used as given, relative ones against the current directory.
struct Cli {
  std::string manifest;     // -m, --manifest MANIFEST
  std::string primitive;    // --primitive PRIMITIVE
  std::string ed25519_pub;  // --ed25519-pub ED25519_PUB
  std::string mldsa_pub;    // --mldsa-pub MLDSA_PUB
  bool show = false;        // --show
  bool verbose = false;     // -v, --verbose
};

struct ParsedCommandLine {
  std::optional<Cli> cli;  // absent when the program is to end at once
  int exit_status = 0;     // then: 0 after --help or --version, 2 after a usage error
};

// Parses the arguments. --help and --version write to `out`; a usage error (a missing
// required option, an unknown option, a missing value) writes the parser's message and a
// usage line to `err`.
ParsedCommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The generated help text, as --help prints it.
std::string help_text();

}  // namespace kavro::build_verify
