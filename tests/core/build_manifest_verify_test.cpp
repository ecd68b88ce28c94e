// The hybrid check of build manifests: acceptance, the order of the checks and every
// rejection text, manifests signed by an independent implementation, and extras validators.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kavro/common/base64.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/core/build_manifest/extras_registry.hpp"
#include "kavro/core/build_manifest/verify.hpp"
#include "manifest_signing.hpp"
#include "test_support.hpp"

namespace kavro::core {
namespace {

using test::ManifestSigner;

// Produces an unsigned manifest whose signature member holds placeholders. Callers sign it or fill
// in their own signature texts.
std::string manifest_template(std::string_view primitive = R"("verifier")", std::string_view extras = "") {
  return std::string(R"({"manifest_schema_version":"1","primitive":)") + std::string(primitive) +
         R"(,"build_id":"build-7","target":"x86_64-unknown-linux-gnu","binary_hash":"sha256:00ff",)"
         R"("binary_version":"3.7.0","generated_at":"2026-01-02T03:04:05Z","manifest_hash":"abcd")" +
         std::string(extras) + "," + test::placeholder_signature_member() + "}";
}

// Puts arbitrary classical and PQC texts in place of the placeholders, without re-signing, to
// build well-formed or malformed signature members.
std::string fill_signatures(std::string text, const std::string& classical, const std::string& pqc) {
  ManifestSigner::replace(text, test::kClassicalPlaceholder, classical);
  ManifestSigner::replace(text, test::kPqcPlaceholder, pqc);
  return text;
}

class BuildManifestVerify : public ::testing::Test {
 protected:
  // The keys the fixture's signer uses, in the form the verifier takes them: a fixed Ed25519 array
  // and a byte vector for ML-DSA.
  BuildManifestKeys keys() const {
    BuildManifestKeys k;
    k.ed25519 = signer_.ed25519_public_key();
    k.mldsa.assign(signer_.mldsa_public_key().begin(), signer_.mldsa_public_key().end());
    return k;
  }

  // The payload and both signatures of a template, base64-encoded.
  struct Signed {
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> classical;
    std::string classical_b64;
    std::string pqc_b64;
  };
  // The payload leaves the signature member out, so it can be built from the template while the
  // placeholders are still in it. The Ed25519 signature covers the payload, and the ML-DSA-65
  // signature covers the payload together with that Ed25519 signature.
  Signed sign_parts(const std::string& text) const {
    Signed s;
    s.payload = build_signing_payload(read_build_manifest(as_bytes(text)).value());
    s.classical = signer_.classical_signature(s.payload);
    s.classical_b64 = base64_encode(s.classical);
    s.pqc_b64 = base64_encode(signer_.pqc_signature(s.payload, s.classical));
    return s;
  }

  Result<BuildManifest, VerifyError> verify(const std::string& text, const BuildPrimitive& expected,
                                            const BuildManifestKeys& k) const {
    return verify_build_manifest(as_bytes(text), expected, k);
  }
  // Returns "accepted" when verification succeeds, so a wrongly accepted case shows as a plain
  // text mismatch.
  std::string rejection(const std::string& text, const BuildPrimitive& expected, const BuildManifestKeys& k) const {
    const auto r = verify(text, expected, k);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "accepted" : r.error().to_string();
  }

  const BuildPrimitive verifier_ = BuildPrimitive::known(BuildPrimitive::Kind::Verifier);
  ManifestSigner signer_;
};

// The one text for any failed signature check, whichever of the two signatures did not match.
constexpr std::string_view kHybridFailure =
    "Integrity check error: BuildManifest hybrid signature verification failed";

TEST_F(BuildManifestVerify, AcceptsAManifestSignedOverItsPayloadAndReturnsIt) {
  const std::string text = signer_.sign(manifest_template(R"("verifier")", R"(,"extras":{"k":[1,2.5]})"));
  const auto r = verify(text, verifier_, keys());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->build_id, "build-7");
  EXPECT_EQ(r->primitive, verifier_);
  EXPECT_TRUE(r->extras.has_value());
  EXPECT_EQ(r->signature.key_id, "test-key-1");
}

// The algorithm names and key_id are changed after signing and the manifest is still accepted,
// because none of them is in the payload or checked.
TEST_F(BuildManifestVerify, IgnoresTheUnsignedDescriptiveMembers) {
  std::string text = signer_.sign(manifest_template());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("classical_algorithm":"Ed25519")", R"("classical_algorithm":"RSA")"},
           {R"("pqc_algorithm":"ML-DSA-65")", R"("pqc_algorithm":"")"},
           {R"("key_id":"test-key-1")", R"("key_id":"another")"}}) {
    text.replace(text.find(from), from.size(), to);
  }
  EXPECT_TRUE(verify(text, verifier_, keys()).ok());
}

TEST_F(BuildManifestVerify, AcceptsAManifestFromAnIndependentSigner) {
  const std::string dir = std::string(KAVRO_TEST_DATA) + "/build-manifest/";
  BuildManifestKeys k;
  // The key files hold raw key bytes. The Ed25519 key must be exactly 32 bytes to fill the fixed
  // array.
  const auto ed = test::read_text(dir + "python_ed25519.pub");
  ASSERT_EQ(ed.size(), 32u);
  std::copy(ed.begin(), ed.end(), k.ed25519.begin());
  const auto ml = test::read_text(dir + "python_mldsa65.pub");
  k.mldsa.assign(ml.begin(), ml.end());
  const auto demo = build_primitive_from_text("demo_prim");

  const auto good = verify(test::read_text(dir + "python_good.json"), demo, k);
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_EQ(good->build_id, "b-42");
  // The bad file decodes cleanly but fails the check, so it gets only the generic hybrid failure.
  EXPECT_EQ(rejection(test::read_text(dir + "python_bad.json"), demo, k), kHybridFailure);
}

TEST_F(BuildManifestVerify, RejectsParseFailuresAndOtherPrimitivesBeforeAnySignature) {
  // Column 21 is the closing brace of the short text, where the first missing member is noticed.
  EXPECT_EQ(rejection(R"({"primitive":"agent"})", verifier_, keys()),
            "Integrity check error: BuildManifest parse failed: missing field `manifest_schema_version` at line 1 "
            "column 21");
  const std::string text = signer_.sign(manifest_template());
  // "Verifier" with a capital is not a known name, so the expected primitive is Other. Both sides
  // of the mismatch are shown in debug form.
  EXPECT_EQ(rejection(text, build_primitive_from_text("Verifier"), keys()),
            "Integrity check error: BuildManifest primitive mismatch: expected Other(\"Verifier\"), got Verifier");
  EXPECT_EQ(rejection(signer_.sign(manifest_template(R"({"other":"x\"y"})")), verifier_, keys()),
            "Integrity check error: BuildManifest primitive mismatch: expected Verifier, got Other(\"x\\\"y\")");
}

// Each case spoils one input and expects the reader's or verifier's exact text, prefixed with the
// stage that failed.
TEST_F(BuildManifestVerify, ReportsEachUndecodableSignatureOrKey) {
  const std::string tmpl = manifest_template();
  const Signed s = sign_parts(tmpl);
  BuildManifestKeys short_mldsa = keys();
  short_mldsa.mldsa.pop_back();
  BuildManifestKeys bad_ed = keys();
  bad_ed.ed25519 = {2};  // y = 2 is no curve point

  // The real Ed25519 signature less its last byte: valid base64, wrong length.
  const std::string classical63 = base64_encode(std::vector<std::uint8_t>(s.classical.begin(), s.classical.end() - 1));
  struct Case {
    std::string classical, pqc;
    BuildManifestKeys keys;
    std::string message;
  };
  const std::vector<Case> cases = {
      {s.classical_b64.substr(0, 86), s.pqc_b64, keys(),
       "Integrity check error: Invalid classical signature base64: Invalid padding"},
      // A line end (written as a JSON escape) after the padding.
      {s.classical_b64 + "\\n", s.pqc_b64, keys(),
       "Integrity check error: Invalid classical signature base64: Invalid byte 10, offset 88."},
      {s.classical_b64, s.pqc_b64, bad_ed,
       "Integrity check error: Ed25519 verification error: Invalid public key: signature error: Cannot decompress "
       "Edwards point"},
      {classical63, s.pqc_b64, keys(),
       "Integrity check error: Ed25519 verification error: Invalid signature: Ed25519 signature must be 64 bytes, got "
       "63"},
      {"", s.pqc_b64, keys(),
       "Integrity check error: Ed25519 verification error: Invalid signature: Ed25519 signature must be 64 bytes, got "
       "0"},
      {s.classical_b64, "not base64!", keys(), "Integrity check error: Invalid PQC signature base64: Invalid byte 32, offset 3."},
      {s.classical_b64, s.pqc_b64, short_mldsa,
       "Integrity check error: ML-DSA-65 verification error: Invalid public key: ML-DSA-65: could not convert slice to "
       "array"},
      {s.classical_b64, "", keys(),
       "Integrity check error: ML-DSA-65 verification error: Invalid signature: ML-DSA-65: signature error"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(fill_signatures(tmpl, c.classical, c.pqc), verifier_, c.keys), c.message);
}

TEST_F(BuildManifestVerify, StopsAtAnInvalidEd25519SignatureBeforeLookingAtThePqcPart) {
  const std::string tmpl = manifest_template();
  const Signed s = sign_parts(tmpl);
  // Changing the build_id alters the payload, so the Ed25519 check fails. The PQC text and the
  // shortened key would each give their own error if reached, so getting the hybrid failure shows
  // nothing after Ed25519 was looked at.
  std::string tampered = fill_signatures(tmpl, s.classical_b64, "not base64!");
  tampered.replace(tampered.find("build-7"), 7, "build-8");
  BuildManifestKeys short_mldsa = keys();
  short_mldsa.mldsa.resize(1951);
  EXPECT_EQ(rejection(tampered, verifier_, short_mldsa), kHybridFailure);

  // s + L satisfies the equation but is not canonical: a failed check, not an error.
  std::vector<std::uint8_t> malleable = s.classical;
  // The constant's 32 bytes are added little-endian to the second half of the signature, bytes
  // 32..63, with a carry between bytes. The carry out of the last byte is dropped.
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_EQ(rejection(fill_signatures(tmpl, base64_encode(malleable), s.pqc_b64), verifier_, keys()), kHybridFailure);
}

TEST_F(BuildManifestVerify, RequiresTheMlDsaSignatureToCoverTheClassicalOne) {
  const std::string tmpl = manifest_template();
  const Signed s = sign_parts(tmpl);
  // ML-DSA-65 over the payload alone, without the Ed25519 signature appended.
  const std::vector<std::uint8_t> none;
  // An empty classical part makes the ML-DSA-65 signature cover only the payload.
  const std::string payload_only = base64_encode(signer_.pqc_signature(s.payload, none));
  EXPECT_EQ(rejection(fill_signatures(tmpl, s.classical_b64, payload_only), verifier_, keys()), kHybridFailure);
  // A valid ML-DSA-65 signature from another key.
  const ManifestSigner other(0x01, 0x03);
  const std::string foreign = base64_encode(other.pqc_signature(s.payload, s.classical));
  EXPECT_EQ(rejection(fill_signatures(tmpl, s.classical_b64, foreign), verifier_, keys()), kHybridFailure);
  // The correct pair is accepted, so each rejection above comes from the one part that was
  // swapped.
  EXPECT_TRUE(verify(fill_signatures(tmpl, s.classical_b64, s.pqc_b64), verifier_, keys()).ok());
}

// Rejects extras without a member "ok"; counts its calls.
class RequireOkMember : public ExtrasValidator {
 public:
  explicit RequireOkMember(BuildPrimitive p) : primitive_(std::move(p)) {}
  BuildPrimitive primitive() const override { return primitive_; }
  // Accepts only an object that has an "ok" member. Anything else gets a configuration error with
  // a fixed text.
  Result<void, VerifyError> validate(const json::Value& extras) const override {
    ++calls;
    if (extras.kind() == json::Value::Kind::Object && extras.as_object().contains("ok")) return {};
    return make_err(VerifyError::config_error("extras lack ok"));
  }
  mutable std::atomic<int> calls{0};

 private:
  BuildPrimitive primitive_;
};

TEST_F(BuildManifestVerify, PassesExtrasToTheValidatorOfTheirPrimitiveOnly) {
  // A primitive of its own, so the process-wide registry entry touches no other test.
  const auto primitive = BuildPrimitive::other("extras-validator-test");
  const std::string prim_json = R"({"other":"extras-validator-test"})";
  const std::string without = signer_.sign(manifest_template(prim_json, R"(,"extras":{"nope":1})"));
  ASSERT_TRUE(verify(without, primitive, keys()).ok());  // nothing registered yet: extras pass

  auto validator = std::make_shared<RequireOkMember>(primitive);
  // From here on, verification of this primitive hands its extras to the validator, and the
  // validator's error is returned as is.
  register_extras_validator(validator);
  const auto r = verify(without, primitive, keys());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Configuration error: extras lack ok");  // unchanged, not wrapped
  EXPECT_TRUE(verify(signer_.sign(manifest_template(prim_json, R"(,"extras":{"ok":true})")), primitive, keys()).ok());
  // Two calls so far: the rejected manifest and the accepted one with "ok".
  EXPECT_EQ(validator->calls.load(), 2);

  // No extras: the validator is not asked. Another primitive: it is not consulted.
  EXPECT_TRUE(verify(signer_.sign(manifest_template(prim_json)), primitive, keys()).ok());
  EXPECT_TRUE(verify(signer_.sign(manifest_template(R"("verifier")", R"(,"extras":{"nope":1})")), verifier_, keys()).ok());
  // The count stays at 2: the manifest without extras and the one of another primitive never
  // reached the validator.
  EXPECT_EQ(validator->calls.load(), 2);
}

}  // namespace
}  // namespace kavro::core
