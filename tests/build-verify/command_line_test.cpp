// The command line of kavro-build-verify, parsed in-process: options, help, version, usage
// errors; and the texts the program prints.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kavro/build_verify/command_line.hpp"
#include "kavro/build_verify/program.hpp"
#include "kavro/core/build_manifest/manifest.hpp"

namespace kavro::build_verify {
namespace {

// One parse run: the returned result plus everything it wrote to each stream.
struct Parsed {
  ParsedCommandLine result;
  std::string out;
  std::string err;
};

// The program name goes in as argv[0], so tests pass only the options.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kavro-build-verify");
  std::vector<const char*> argv;
  // The pointers come from strings in args, which outlives the parse call.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  // Both texts are read only after parse_command_line returns, when everything has been written.
  Parsed p{parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err), {}, {}};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// The four options a run must have; tests copy it and then append to it or cut it down.
const std::vector<std::string> kRequired = {"--manifest", "m.json", "--primitive", "agent",
                                            "--ed25519-pub", "e.pub", "--mldsa-pub", "q.pub"};

TEST(BuildVerifyCommandLine, ReadsEveryOptionInItsLongAndShortForms) {
  auto args = kRequired;
  args.insert(args.end(), {"--show", "-v"});
  const auto p = parse(args);
  ASSERT_TRUE(p.result.cli.has_value()) << p.err;
  const Cli& cli = *p.result.cli;
  EXPECT_EQ(cli.manifest, "m.json");
  EXPECT_EQ(cli.primitive, "agent");
  EXPECT_EQ(cli.ed25519_pub, "e.pub");
  EXPECT_EQ(cli.mldsa_pub, "q.pub");
  EXPECT_TRUE(cli.show);
  EXPECT_TRUE(cli.verbose);

  // Mixes the short -m, the name=value form and a capitalised value, which is kept unchanged;
  // --show is left out, so it reads false.
  const auto short_form = parse({"-m", "x.json", "--primitive=Agent", "--ed25519-pub", "e", "--mldsa-pub", "q", "--verbose"});
  ASSERT_TRUE(short_form.result.cli.has_value()) << short_form.err;
  EXPECT_EQ(short_form.result.cli->manifest, "x.json");
  EXPECT_EQ(short_form.result.cli->primitive, "Agent");
  EXPECT_FALSE(short_form.result.cli->show);
  EXPECT_TRUE(short_form.result.cli->verbose);
}

// Every usage error ends the same way: no Cli, status 2, nothing on standard output and the usage
// text on standard error.
TEST(BuildVerifyCommandLine, EndsWithStatusTwoOnUsageErrors) {
  auto without_mldsa = kRequired;
  // Keeping six entries drops "--mldsa-pub" and its value.
  without_mldsa.resize(6);
  auto unknown = kRequired;
  unknown.push_back("--unknown");
  auto missing_value = kRequired;
  // A trailing option with no value after it.
  missing_value.push_back("--manifest");
  for (const auto& args : {without_mldsa, unknown, missing_value, std::vector<std::string>{}}) {
    const auto p = parse(args);
    EXPECT_FALSE(p.result.cli.has_value());
    EXPECT_EQ(p.result.exit_status, 2);
    EXPECT_TRUE(p.out.empty());
    EXPECT_NE(p.err.find("Usage: kavro-build-verify"), std::string::npos) << p.err;
  }
  // The message names the option that is missing.
  EXPECT_NE(parse(without_mldsa).err.find("--mldsa-pub"), std::string::npos);

  auto not_utf8 = kRequired;
  // Index 3 is the primitive's value, replaced with a byte that cannot begin valid UTF-8.
  not_utf8[3] = "\xff";
  EXPECT_EQ(parse(not_utf8).result.exit_status, 2);
}

TEST(BuildVerifyCommandLine, PrintsHelpAndVersionToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const auto p = parse({flag});
    EXPECT_FALSE(p.result.cli.has_value());
    EXPECT_EQ(p.result.exit_status, 0);
    EXPECT_EQ(p.out, help_text());
    EXPECT_TRUE(p.err.empty());
  }
  const std::string help = help_text();
  for (const char* text : {"Verify a KAVRO Vuz BuildManifest with hybrid Ed25519 + ML-DSA-65 signatures",
                           "Usage: kavro-build-verify", "-m,--manifest MANIFEST", "Path to signed manifest JSON",
                           "--primitive PRIMITIVE", "Expected primitive (snake_case)", "--ed25519-pub ED25519_PUB",
                           "Path to raw 32-byte Ed25519 public key", "--mldsa-pub MLDSA_PUB",
                           "Path to raw ML-DSA-65 public key", "--show",
                           "Print parsed manifest details on success (build_id, target, etc.)", "-v,--verbose",
                           "Verbose tracing", "-V,--version"}) {
    // The failing fragment is streamed with the failure so it can be found.
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  // Options appear in their declared order.
  EXPECT_LT(help.find("--manifest"), help.find("--primitive"));
  EXPECT_LT(help.find("--primitive"), help.find("--ed25519-pub"));
  EXPECT_LT(help.find("--mldsa-pub"), help.find("--show"));
  EXPECT_LT(help.find("--show"), help.find("--verbose"));

  for (const char* flag : {"--version", "-V"}) {
    const auto p = parse({flag});
    EXPECT_EQ(p.result.exit_status, 0);
    // Both version flags print the same single line, ending in a newline.
    EXPECT_EQ(p.out, "kavro-build-verify 3.7.0\n");
  }
}

TEST(BuildVerifyOutput, LaysOutTheDetailsBlockInAColumn) {
  core::BuildManifest m;
  // GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside std::string's replace for these
  // assignments, which cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  m.manifest_schema_version = "1";
  // A name that is not known becomes Other, and the details show its quotes escaped.
  m.primitive = core::build_primitive_from_text("demo \"x\"");
  m.build_id = "b-1";
  m.target = "t";
  m.binary_hash = "sha256:ab";
  m.binary_version = "1.2.3";
  m.generated_at = "2026-01-02T03:04:05Z";
  m.manifest_hash = "cd";
  m.signature.classical_algorithm = "Ed25519";
  m.signature.pqc_algorithm = "ML-DSA-65";
  // Control bytes are printed raw, with no escaping.
  m.signature.key_id = "k\x1b[31m";  // shown as it stands
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  // Each label is padded to the width of the longest one, so the values start in one column.
  EXPECT_EQ(details_block(m),
            "Verified BuildManifest:\n"
            "  primitive:               Other(\"demo \\\"x\\\"\")\n"
            "  build_id:                b-1\n"
            "  target:                  t\n"
            "  binary_hash:             sha256:ab\n"
            "  binary_version:          1.2.3\n"
            "  generated_at:            2026-01-02T03:04:05Z\n"
            "  manifest_hash:           cd\n"
            "  manifest_schema_version: 1\n"
            "  signature.classical_alg: Ed25519\n"
            "  signature.pqc_alg:       ML-DSA-65\n"
            "  signature.key_id:        k\x1b[31m\n"
            "  extras:                  none\n");
  // Setting a JSON null value directly counts as present; only an unset extras prints "none".
  m.extras = core::json::Value(nullptr);
  EXPECT_NE(details_block(m).find("  extras:                  present\n"), std::string::npos);
}

TEST(BuildVerifyOutput, ReportsACauseBelowTheMessage) {
  // The cause goes below a blank line and "Caused by:", indented four spaces; an empty cause
  // leaves the message alone.
  EXPECT_EQ((ProgramError{"read key at k.pub", "Is a directory (os error 21)", false}).report(),
            "read key at k.pub\n\nCaused by:\n    Is a directory (os error 21)");
  EXPECT_EQ((ProgramError{"Ed25519 public key must be 32 bytes, got 33", {}, false}).report(),
            "Ed25519 public key must be 32 bytes, got 33");
}

}  // namespace
}  // namespace kavro::build_verify
