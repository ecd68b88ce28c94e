// The only translation unit that includes CLI11.
#include <CLI/CLI.hpp>

#include <ostream>

#include "kavro/build_verify/command_line.hpp"
#include "kavro/common/json_text.hpp"

namespace kavro::build_verify {
namespace {

constexpr const char* kName = "kavro-build-verify";
constexpr const char* kAbout = "Verify a KAVRO Vuz BuildManifest with hybrid Ed25519 + ML-DSA-65 signatures";

// The parser's own usage line, as its help shows it.
std::string usage_line(const CLI::App& app) { return CLI::Formatter().make_usage(&app, app.get_name()); }

std::string usage_error(const CLI::App& app, const std::string& message) {
  return "error: " + message + "\n\n" + usage_line(app) + "\nFor more information, try '--help'.\n";
}

void declare(CLI::App& app, Cli& cli) {
  app.add_option("-m,--manifest", cli.manifest, "Path to signed manifest JSON")->required()->type_name("MANIFEST");
  app.add_option("--primitive", cli.primitive, "Expected primitive (snake_case)")->required()->type_name("PRIMITIVE");
  app.add_option("--ed25519-pub", cli.ed25519_pub, "Path to raw 32-byte Ed25519 public key")
      ->required()
      ->type_name("ED25519_PUB");
  app.add_option("--mldsa-pub", cli.mldsa_pub, "Path to raw ML-DSA-65 public key")->required()->type_name("MLDSA_PUB");
  app.add_flag("--show", cli.show, "Print parsed manifest details on success (build_id, target, etc.)");
  app.add_flag("-v,--verbose", cli.verbose, "Verbose tracing");
  app.set_version_flag("-V,--version", std::string(kName) + " " + KAVRO_VERSION);
  // A usage error shows the parser's message and the usage line.
  app.failure_message([](const CLI::App* a, const CLI::Error& e) { return usage_error(*a, e.what()); });
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Cli cli;
  CLI::App app(kAbout, kName);
  declare(app, cli);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e, out, err);
    return {std::nullopt, status == 0 ? 0 : 2};
  }
  // The primitive is compared as text; arguments that are not UTF-8 cannot name one.
  if (!is_valid_utf8(cli.primitive)) {
    err << usage_error(app, "invalid UTF-8 was detected in the value of --primitive");
    return {std::nullopt, 2};
  }
  return {std::move(cli), 0};
}

std::string help_text() {
  Cli cli;
  CLI::App app(kAbout, kName);
  declare(app, cli);
  return app.help();
}

}  // namespace kavro::build_verify
