// The flow of kavro-build-verify: parse, set up logging, read the three files, verify once,
// report.
#include "kavro/build_verify/program.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "kavro/common/files.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/core/build_manifest/verify.hpp"
#include "output.hpp"

namespace kavro::build_verify {
namespace {

// The path is used unchanged to open the file; only the message shows it as text.
ProgramError read_error(std::string_view what, const std::string& path, const std::error_code& ec) {
  return ProgramError{fmt::format("read {} at {}", what, lossy_utf8(path)), os_error_text(ec), false};
}

bool install_logging(bool verbose) {
  const char* no_color = std::getenv("NO_COLOR");
  log::SubscriberConfig config;
  // The program emits no events of its own; the filter only matters for the core's.
  config.filter = verbose ? "debug" : "warn";
  config.colour = no_color == nullptr || no_color[0] == '\0';
  config.to_stderr = false;  // log lines share standard output; none is emitted today
  return log::install_subscriber(config);
}

}  // namespace

Result<void, ProgramError> build_verify_main(const Cli& cli) {
  if (!install_logging(cli.verbose)) return make_err(ProgramError{"Unable to install global subscriber", {}, true});

  const core::BuildPrimitive expected = core::build_primitive_from_text(cli.primitive);

  auto manifest = read_file(cli.manifest);
  if (!manifest) return make_err(read_error("manifest", cli.manifest, manifest.error()));

  auto ed25519 = read_file(cli.ed25519_pub);
  if (!ed25519) return make_err(read_error("key", cli.ed25519_pub, ed25519.error()));
  core::BuildManifestKeys keys;
  if (ed25519->size() != keys.ed25519.size()) {
    return make_err(ProgramError{fmt::format("Ed25519 public key must be 32 bytes, got {}", ed25519->size()), {}, false});
  }
  std::copy(ed25519->begin(), ed25519->end(), keys.ed25519.begin());

  // The ML-DSA-65 key's length is judged by the verification, after the Ed25519 check.
  auto mldsa = read_file(cli.mldsa_pub);
  if (!mldsa) return make_err(read_error("key", cli.mldsa_pub, mldsa.error()));
  keys.mldsa = std::move(mldsa).value();

  auto accepted = core::verify_build_manifest(*manifest, expected, keys);
  if (!accepted) {
    return make_err(ProgramError{fmt::format("verification failed: {}", accepted.error().to_string()), {}, false});
  }

  if (cli.show) {
    if (auto e = write_all(STDOUT_FILENO, details_block(*accepted)); e) {
      return make_err(ProgramError{fmt::format("failed printing to stdout: {}", os_error_text(e)), {}, true});
    }
  } else {
    const std::string line = fmt::format("OK: BuildManifest verified for {}\n", accepted->primitive.debug_form());
    if (auto e = write_all(STDERR_FILENO, line); e) {
      return make_err(ProgramError{fmt::format("failed printing to stderr: {}", os_error_text(e)), {}, true});
    }
  }
  return {};
}

int run(int argc, const char* const* argv) {
  // A closed pipe must surface as a write error with its message, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::ostringstream out;
  std::ostringstream err;
  const ParsedCommandLine parsed = parse_command_line(argc, argv, out, err);
  (void)write_all(STDOUT_FILENO, out.str());
  (void)write_all(STDERR_FILENO, err.str());
  if (!parsed.cli) return parsed.exit_status;

  auto result = build_verify_main(*parsed.cli);
  if (result) return kExitAccepted;
  const ProgramError& e = result.error();
  if (e.fatal) {
    (void)write_all(STDERR_FILENO, e.message + "\n");
    return kExitFatal;
  }
  (void)write_all(STDERR_FILENO, "Error: " + e.report() + "\n");
  return kExitFailed;
}

}  // namespace kavro::build_verify
