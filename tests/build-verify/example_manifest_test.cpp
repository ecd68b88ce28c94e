// The sample signed manifest in examples/build-manifest: made from documented seeds by
// deterministic signing, accepted by the program. Regenerate it with
//   kavro_build_verify_tests --gtest_also_run_disabled_tests --gtest_filter='ExampleManifest.DISABLED_*'
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "manifest_signing.hpp"
#include "program_runner.hpp"
#include "test_support.hpp"

namespace kavro::build_verify {
namespace {

namespace fs = std::filesystem;

// The examples directory sits two levels above the test data directory.
fs::path example_dir() { return fs::path(KAVRO_TEST_DATA) / ".." / ".." / "examples" / "build-manifest"; }

// Demo keys only: the seeds are published. Ed25519 seed 32 x 0x01, ML-DSA-65 xi 32 x 0x02.
test::ManifestSigner example_signer() { return test::ManifestSigner(0x01, 0x02); }

// The unsigned manifest, ending with the placeholder signature member. Signing it must give
// manifest.json exactly.
std::string example_template() {
  return std::string("{\n") +
         "  \"manifest_schema_version\": \"1\",\n"
         "  \"primitive\": \"verifier\",\n"
         "  \"build_id\": \"kavro-verify-3.7.0+build.1\",\n"
         "  \"target\": \"x86_64-unknown-linux-gnu\",\n"
         "  \"binary_hash\": \"sha256:5f2b9c1e0d7a4b3c8e6f1a2d9c0b7e4f3a1d6c8b2e9f0a7d4c1b8e5f2a9d6c3b\",\n"
         "  \"binary_version\": \"3.7.0\",\n"
         "  \"generated_at\": \"2026-01-15T12:00:00Z\",\n"
         "  \"manifest_hash\": \"sha256:9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9\",\n"
         "  \"extras\": {\"channel\": \"stable\", \"reproducible\": true},\n"
         "  " +
         test::placeholder_signature_member() + "\n}\n";
}

// Raw bytes as a string, so they compare byte for byte with what read_text returns.
std::string bytes_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Any change to the seeds, the signer or the template makes the checked-in files differ and fails
// here.
TEST(ExampleManifest, IsReproducedFromTheDocumentedSeeds) {
  const auto signer = example_signer();
  EXPECT_EQ(test::read_text(example_dir() / "ed25519.pub"), bytes_text(signer.ed25519_public_key()));
  EXPECT_EQ(test::read_text(example_dir() / "mldsa65.pub"), bytes_text(signer.mldsa_public_key()));
  EXPECT_EQ(test::read_text(example_dir() / "manifest.json"), signer.sign(example_template()));
  // The same seeds give the same keys in an independent implementation (tests/data/build-manifest).
  const fs::path data = fs::path(KAVRO_TEST_DATA) / "build-manifest";
  // Keys made independently from the same seeds must match byte for byte.
  EXPECT_EQ(test::read_text(data / "python_ed25519.pub"), bytes_text(signer.ed25519_public_key()));
  EXPECT_EQ(test::read_text(data / "python_mldsa65.pub"), bytes_text(signer.mldsa_public_key()));
}

TEST(ExampleManifest, IsAcceptedByTheProgram) {
  // Runs in the example directory, so the bare file names resolve there.
  const auto r = test::run_program({"--manifest", "manifest.json", "--primitive", "verifier", "--ed25519-pub",
                                    "ed25519.pub", "--mldsa-pub", "mldsa65.pub"},
                                   example_dir());
  EXPECT_EQ(r.status, 0) << r.err;
  // The success line shows the primitive's display form, capitalised.
  EXPECT_EQ(r.err, "OK: BuildManifest verified for Verifier\n");
}

// Rewrites the three example files; as a disabled test it runs only when asked for.
TEST(ExampleManifest, DISABLED_Regenerate) {
  const auto signer = example_signer();
  fs::create_directories(example_dir());
  test::write_text(example_dir() / "ed25519.pub", bytes_text(signer.ed25519_public_key()));
  test::write_text(example_dir() / "mldsa65.pub", bytes_text(signer.mldsa_public_key()));
  test::write_text(example_dir() / "manifest.json", signer.sign(example_template()));
}

}  // namespace
}  // namespace kavro::build_verify
