// Runs the real kavro-build-verify on signed fixture manifests and checks what it writes to
// standard output and standard error and the status it ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavro/common/base64.hpp"
#include "manifest_signing.hpp"
#include "program_runner.hpp"
#include "test_support.hpp"

namespace kavro::build_verify {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::program_path;
using test::run_program;

// Raw bytes written through the text writer, unchanged.
void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  test::write_text(p, std::string(bytes.begin(), bytes.end()));
}

// The one message every signature mismatch gives here, whether from the tampered fixture or the
// independent one.
constexpr std::string_view kBadSignature =
    "Error: verification failed: Integrity check error: BuildManifest hybrid signature verification failed\n";

// Each test gets a fresh directory holding the key pair and three manifests signed by signer_.
class BuildVerifyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops early with the expected path when the program has not been built.
    ASSERT_TRUE(fs::exists(program_path())) << program_path();
    write_bytes(dir_ / "ed25519.pub", signer_.ed25519_public_key());
    write_bytes(dir_ / "mldsa65.pub", signer_.mldsa_public_key());
    // good.json carries an extras object and plain.json carries a JSON null.
    test::write_text(dir_ / "good.json", signer_.sign(manifest_template(R"(,"extras":{"channel":"stable"})")));
    test::write_text(dir_ / "plain.json", signer_.sign(manifest_template(R"(,"extras":null)")));
    std::string bad = signer_.sign(manifest_template(""));
    // The build id is edited after signing, so the body no longer matches its signature; 7 is the
    // length of "build-7".
    bad.replace(bad.find("build-7"), 7, "build-8");
    test::write_text(dir_ / "bad.json", bad);
  }

  // extras must bring its own leading comma; an empty string leaves the member out.
  static std::string manifest_template(std::string_view extras) {
    return std::string("{\n  \"manifest_schema_version\": \"1\",\n  \"primitive\": \"verifier\",\n") +
           "  \"build_id\": \"build-7\",\n  \"target\": \"x86_64-unknown-linux-gnu\",\n" +
           "  \"binary_hash\": \"sha256:00ff\",\n  \"binary_version\": \"3.7.0\",\n" +
           "  \"generated_at\": \"2026-01-02T03:04:05Z\",\n  \"manifest_hash\": \"abcd\"" + std::string(extras) +
           ",\n  " + test::placeholder_signature_member() + "\n}\n";
  }

  // The command line for `manifest` with the fixture's keys, run in the fixture directory.
  ProgramRun verify(const std::string& manifest, const std::string& primitive = "verifier",
             std::vector<std::string> extra = {}, const std::string& ed = "ed25519.pub",
             const std::string& ml = "mldsa65.pub") {
    std::vector<std::string> args = {"--manifest", manifest, "--primitive", primitive, "--ed25519-pub", ed,
                                     "--mldsa-pub", ml};
    args.insert(args.end(), extra.begin(), extra.end());
    // Run in the fixture directory, so relative names resolve there.
    return run_program(args, dir_.path());
  }

  test::TempDir dir_;
  test::ManifestSigner signer_;
};

TEST_F(BuildVerifyProgram, AcceptsASignedManifestWithOneLineOnStandardError) {
  const ProgramRun r = verify("good.json");
  EXPECT_EQ(r.status, 0);
  // On success without --show, standard output stays empty and the only output is the line on
  // standard error.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "OK: BuildManifest verified for Verifier\n");
}

TEST_F(BuildVerifyProgram, ShowsTheDetailsOnStandardOutputOnly) {
  // With --show, even with -v, standard error stays empty and the whole block goes to standard
  // output.
  ProgramRun r = verify("good.json", "verifier", {"--show", "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Verified BuildManifest:\n"
            "  primitive:               Verifier\n"
            "  build_id:                build-7\n"
            "  target:                  x86_64-unknown-linux-gnu\n"
            "  binary_hash:             sha256:00ff\n"
            "  binary_version:          3.7.0\n"
            "  generated_at:            2026-01-02T03:04:05Z\n"
            "  manifest_hash:           abcd\n"
            "  manifest_schema_version: 1\n"
            "  signature.classical_alg: Ed25519\n"
            "  signature.pqc_alg:       ML-DSA-65\n"
            "  signature.key_id:        test-key-1\n"
            "  extras:                  present\n");
  // A null extras in the JSON reads as absent and prints "none".
  r = verify("plain.json", "verifier", {"--show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  extras:                  none\n"), std::string::npos);
}

TEST_F(BuildVerifyProgram, RejectsATamperedManifestOrAnotherPrimitive) {
  // A rejected manifest prints no details, even with --show.
  ProgramRun r = verify("bad.json", "verifier", {"--show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kBadSignature);

  // Capitals are not a known name on the command line: the text becomes Other.
  r = verify("good.json", "Verifier");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: verification failed: Integrity check error: BuildManifest primitive mismatch: expected "
            "Other(\"Verifier\"), got Verifier\n");
}

TEST_F(BuildVerifyProgram, ReportsUnreadableFilesWithTheirCause) {
  struct Case {
    std::string manifest, ed, ml, err;
  };
  // A directory passed as the manifest path fails at the read, with the OS's cause.
  fs::create_directory(dir_ / "a-directory");
  const std::vector<Case> cases = {
      // The manifest is read first: the missing key files are never reached.
      {"nope.json", "missing.pub", "missing.pub",
       "Error: read manifest at nope.json\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"a-directory", "ed25519.pub", "mldsa65.pub",
       "Error: read manifest at a-directory\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"good.json", "missing.pub", "mldsa65.pub",
       "Error: read key at missing.pub\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      // A path that is not UTF-8 is shown with U+FFFD in place of the bytes that are not.
      {"nope-\xff.json", "ed25519.pub", "mldsa65.pub",
       "Error: read manifest at nope-\xef\xbf\xbd.json\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"good.json", "ed25519.pub", "missing.pub",
       "Error: read key at missing.pub\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  // Each case ends with status 1, nothing on standard output and the whole error on standard
  // error.
  for (const auto& c : cases) {
    const ProgramRun r = verify(c.manifest, "verifier", {}, c.ed, c.ml);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(BuildVerifyProgram, ChecksTheEd25519KeyLengthButLeavesTheMlDsaKeyToTheVerification) {
  std::string ed = test::read_text(dir_ / "ed25519.pub");
  // The added newline makes the file 33 bytes, which the length check rejects before any
  // verification.
  test::write_text(dir_ / "ed25519-newline.pub", ed + "\n");
  ProgramRun r = verify("good.json", "verifier", {}, "ed25519-newline.pub");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Ed25519 public key must be 32 bytes, got 33\n");

  std::string ml = test::read_text(dir_ / "mldsa65.pub");
  // Dropping the last byte makes the key short. That is not checked up front, so the failure comes
  // from the verification.
  ml.pop_back();
  test::write_text(dir_ / "mldsa65-short.pub", ml);
  r = verify("good.json", "verifier", {}, "ed25519.pub", "mldsa65-short.pub");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: verification failed: Integrity check error: ML-DSA-65 verification error: Invalid public key: "
            "ML-DSA-65: could not convert slice to array\n");
  // With an invalid Ed25519 signature the short key is never looked at.
  r = verify("bad.json", "verifier", {}, "ed25519.pub", "mldsa65-short.pub");
  EXPECT_EQ(r.err, kBadSignature);
}

TEST_F(BuildVerifyProgram, ReportsBrokenBase64InTheSignatureBlock) {
  std::string text = test::read_text(dir_ / "good.json");
  // Removes the two padding characters in front of the first closing quote that follows them; the
  // error names the classical signature.
  text.replace(text.find("==\""), 2, "");
  test::write_text(dir_ / "unpadded.json", text);
  const ProgramRun r = verify("unpadded.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: verification failed: Integrity check error: Invalid classical signature base64: Invalid padding\n");
}

// The missing --mldsa-pub stops the run with status 2 before any file is read, so no "read
// manifest" error appears.
TEST_F(BuildVerifyProgram, EndsWithStatusTwoOnUsageErrorsWithoutReadingAnything) {
  ProgramRun r = run_program({"--manifest", "nope.json", "--primitive", "verifier", "--ed25519-pub", "ed25519.pub"},
                      dir_.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--mldsa-pub"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage: kavro-build-verify"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("read manifest"), std::string::npos);

  r = run_program({"--version"}, dir_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kavro-build-verify 3.7.0\n");
  EXPECT_EQ(r.err, "");
  r = run_program({"-h"}, dir_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Path to raw ML-DSA-65 public key"), std::string::npos);
}

// With standard output closed, --show cannot print: the program ends with status 101 and names the
// error on standard error.
TEST_F(BuildVerifyProgram, ReportsAClosedStandardOutputInsteadOfDyingOfSigpipe) {
  const ProgramRun r = run_program({"--manifest", "good.json", "--primitive", "verifier", "--ed25519-pub", "ed25519.pub",
                             "--mldsa-pub", "mldsa65.pub", "--show"},
                            dir_.path(), /*closed_stdout=*/true);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "failed printing to stdout: Broken pipe (os error 32)\n");
}

// Manifests signed by an independent implementation: one verifies with the unknown primitive shown
// as Other, the other fails with the plain signature error.
TEST_F(BuildVerifyProgram, AcceptsTheIndependentlySignedAndTheExampleManifests) {
  const fs::path data = fs::path(KAVRO_TEST_DATA) / "build-manifest";
  ProgramRun r = verify((data / "python_good.json").string(), "demo_prim", {}, (data / "python_ed25519.pub").string(),
                 (data / "python_mldsa65.pub").string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "OK: BuildManifest verified for Other(\"demo_prim\")\n");
  r = verify((data / "python_bad.json").string(), "demo_prim", {}, (data / "python_ed25519.pub").string(),
             (data / "python_mldsa65.pub").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBadSignature);
}

}  // namespace
}  // namespace kavro::build_verify
