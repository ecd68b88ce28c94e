// ML-DSA-65: every case of tests/vectors/wycheproof/mldsa_65_verify_test.json, and key
// generation and signing against tests/vectors/wycheproof/mldsa_65_sign_seed_test.json.
#include "kavro/crypto/mldsa.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kavro/common/hex.hpp"
#include "kavro/crypto/mldsa_signing.hpp"

namespace kavro::crypto::mldsa {
namespace {

// A bad hex string is recorded as a failure and yields an empty vector so the loop can go on.
std::vector<std::uint8_t> hex(const nlohmann::json& j) {
  auto v = from_hex(j.get<std::string>());
  EXPECT_TRUE(v.has_value());
  return v.value_or(std::vector<std::uint8_t>{});
}

// EXPECT rather than ASSERT because the function returns a value; parsing a stream that failed to
// open then throws.
nlohmann::json load(const char* name) {
  std::ifstream in(std::string(KAVRO_TEST_VECTORS) + "/wycheproof/" + name);
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in);
}

bool has_flag(const nlohmann::json& t, const char* flag) {
  for (const auto& f : t["flags"])
    if (f == flag) return true;
  return false;
}

// All-zero randomness selects deterministic signing and stands in wherever a vector gives no rnd.
const std::array<std::uint8_t, kRandomnessBytes> kZeroRnd{};

TEST(MlDsa65Verify, GivesTheExpectedResultForEveryWycheproofCase) {
  const auto doc = load("mldsa_65_verify_test.json");
  int cases = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto pk = hex(group["publicKey"]);
    for (const auto& t : group["tests"]) {
      ++cases;
      const std::string id = "tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>();
      const auto msg = hex(t["msg"]);
      const auto sig = hex(t["sig"]);
      // Only cases carrying a ctx go through verify_with_context; the rest use verify, which the
      // round-trip test shows signs against the empty context.
      const auto r = t.contains("ctx") ? verify_with_context(pk, msg, hex(t["ctx"]), sig) : verify(pk, msg, sig);

      if (t["result"] == "valid") {
        ASSERT_TRUE(r.ok()) << id << ": " << r.error().message;
        EXPECT_TRUE(r.value()) << id;
      } else if (has_flag(t, "IncorrectPublicKeyLength")) {
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error().kind, SignatureError::Kind::InvalidPublicKey) << id;
        EXPECT_EQ(r.error().message, "ML-DSA-65: could not convert slice to array") << id;
      } else if (has_flag(t, "IncorrectSignatureLength") || has_flag(t, "InvalidHintsEncoding") ||
                 has_flag(t, "InfinityNormViolation")) {
        // Decoding failures are errors, not a false result.
        ASSERT_FALSE(r.ok()) << id;
        // Bad lengths, hint encodings and norm violations all share one error kind and message.
        EXPECT_EQ(r.error().kind, SignatureError::Kind::InvalidSignature) << id;
        EXPECT_EQ(r.error().message, "ML-DSA-65: signature error") << id;
      } else if (has_flag(t, "InvalidSignature") || has_flag(t, "InvalidContext") || t["flags"].empty()) {
        // Well-formed signatures whose commitment hash does not match.
        ASSERT_TRUE(r.ok()) << id << ": " << r.error().message;
        // Cases with no flags at all also land here and must verify to false without error.
        EXPECT_FALSE(r.value()) << id;
      } else {
        // A flipped bit may break the encoding or only the equation.
        EXPECT_TRUE(!r.ok() || !r.value()) << id;
      }
    }
  }
  // Equality with numberOfTests shows no case was skipped by the branches above.
  EXPECT_EQ(cases, doc["numberOfTests"].get<int>());
}

TEST(MlDsa65Sign, ReproducesEveryWycheproofKeyAndDeterministicSignature) {
  const auto doc = load("mldsa_65_sign_seed_test.json");
  int keys = 0;
  int signatures = 0;
  for (const auto& group : doc["testGroups"]) {
    // A group without privateSeed is treated as an empty seed, which keygen must refuse.
    const auto seed = group["privateSeed"].is_string() ? hex(group["privateSeed"]) : std::vector<std::uint8_t>{};
    const auto pair = keygen_from_seed(SecretBytes(seed));
    // For a seed of the wrong length the group's signing tests are skipped entirely.
    if (seed.size() != kSeedBytes) {
      EXPECT_FALSE(pair) << "seed of " << seed.size() << " bytes";
      continue;
    }
    ASSERT_TRUE(pair);
    EXPECT_EQ(to_hex(pair->public_key), group["publicKey"].get<std::string>());
    ++keys;

    for (const auto& t : group["tests"]) {
      const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
      // A missing rnd means the deterministic variant, so zero randomness is used.
      const auto rnd_bytes = t.contains("rnd") ? hex(t["rnd"]) : std::vector<std::uint8_t>(kZeroRnd.begin(), kZeroRnd.end());
      ASSERT_EQ(rnd_bytes.size(), kRandomnessBytes);
      const Randomness rnd(rnd_bytes.data(), kRandomnessBytes);

      if (t["result"] != "valid") {
        ASSERT_TRUE(t.contains("ctx")) << id;  // the only invalid cases left: an over-long context
        EXPECT_FALSE(sign(pair->secret_key, hex(t["msg"]), hex(t["ctx"]), rnd)) << id;
        continue;
      }
      // Round-tripping through hex normalises letter case so the comparison with to_hex output is
      // exact.
      const auto expected = to_hex(hex(t["sig"]));
      // A case may give msg, mu or both, and each form present must produce the same expected
      // signature and verify.
      if (t.contains("msg")) {
        const auto msg = hex(t["msg"]);
        const auto ctx = t.contains("ctx") ? hex(t["ctx"]) : std::vector<std::uint8_t>{};
        const auto sig = sign(pair->secret_key, msg, ctx, rnd);
        ASSERT_TRUE(sig) << id;
        EXPECT_EQ(to_hex(*sig), expected) << id;
        const auto ok = verify_with_context(pair->public_key, msg, ctx, *sig);
        EXPECT_TRUE(ok.ok() && ok.value()) << id;
      }
      if (t.contains("mu")) {
        const auto mu = hex(t["mu"]);
        ASSERT_EQ(mu.size(), kMuBytes);
        // sign_external_mu and verify_external_mu take a fixed-extent span, hence the size check
        // just above.
        const std::span<const std::uint8_t, kMuBytes> mu_view(mu.data(), kMuBytes);
        const auto sig = sign_external_mu(pair->secret_key, mu_view, rnd);
        ASSERT_TRUE(sig) << id;
        EXPECT_EQ(to_hex(*sig), expected) << id;
        const auto ok = verify_external_mu(pair->public_key, mu_view, *sig);
        EXPECT_TRUE(ok.ok() && ok.value()) << id;
      }
      ++signatures;
    }
  }
  // These lower bounds catch a run that silently skipped most groups or tests.
  EXPECT_GT(keys, 30);
  EXPECT_GT(signatures, 90);
}

TEST(MlDsa65, PureSigningRoundTripsWithTheEmptyContext) {
  std::vector<std::uint8_t> seed(kSeedBytes);
  // Fills the seed with 0, 1, 2 and so on up to kSeedBytes - 1.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  const auto pair = keygen_from_seed(SecretBytes(seed));
  ASSERT_TRUE(pair);
  const std::vector<std::uint8_t> msg = {'m', 's', 'g'};

  // Hedged output is random, so it is only verified, never compared with fixed bytes.
  const auto hedged = sign_hedged(pair->secret_key, msg);
  ASSERT_TRUE(hedged);
  auto r = verify(pair->public_key, msg, *hedged);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());

  // Sign_internal over M' = 0x00 || 0x00 || message is the pure form.
  std::vector<std::uint8_t> formatted = {0x00, 0x00};
  formatted.insert(formatted.end(), msg.begin(), msg.end());
  const auto internal = sign_internal(pair->secret_key, formatted, kZeroRnd);
  const auto deterministic = sign(pair->secret_key, msg, {}, kZeroRnd);
  ASSERT_TRUE(internal && deterministic);
  // The equality shows that sign with an empty context prepends 0x00 and a zero context length
  // before signing.
  EXPECT_EQ(*internal, *deterministic);

  // A signature under one context does not verify under another.
  const std::vector<std::uint8_t> ctx = {'c'};
  const auto with_ctx = sign(pair->secret_key, msg, ctx, kZeroRnd);
  ASSERT_TRUE(with_ctx);
  // Under verify's empty context the signature made with context "c" gives false, not an error.
  r = verify(pair->public_key, msg, *with_ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());

  // Changing only the first letter of the message must make the hedged signature fail.
  r = verify(pair->public_key, std::vector<std::uint8_t>{'M', 's', 'g'}, *hedged);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
}

TEST(MlDsa65, ChecksTheKeyLengthBeforeTheSignature) {
  const std::vector<std::uint8_t> pk(kPublicKeyBytes - 1);
  const std::vector<std::uint8_t> sig(kSignatureBytes + 1);
  // Both lengths are wrong here, but the key is judged first, so the error kind is
  // InvalidPublicKey.
  auto r = verify(pk, {}, sig);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SignatureError::Kind::InvalidPublicKey);
  // With a key of the right length, the empty signature now produces the signature error.
  r = verify(std::vector<std::uint8_t>(kPublicKeyBytes), {}, std::vector<std::uint8_t>{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "ML-DSA-65: signature error");
}

TEST(MlDsa65, RefusesSigningKeysAndSeedsOfTheWrongLength) {
  // A secret key one byte short and a seed one byte long are both refused.
  EXPECT_FALSE(sign(SecretBytes(kSecretKeyBytes - 1), {}, {}, kZeroRnd));
  EXPECT_FALSE(keygen_from_seed(SecretBytes(kSeedBytes + 1)));
}

}  // namespace
}  // namespace kavro::crypto::mldsa
