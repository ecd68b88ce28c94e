// Ed25519 signing and verification: RFC 8032 answers, every Wycheproof case of
// tests/vectors/wycheproof/ed25519_test.json, and the error classification of keys and lengths.
#include "kavro/crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "kavro/common/hex.hpp"

namespace kavro::crypto {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
  auto v = from_hex(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(std::vector<std::uint8_t>{});
}

constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
    "4655141438e7a100b";

TEST(Ed25519, SignsTheRfc8032AnswerFromASeed) {
  const SecretBytes seed(hex(kRfcSeed));
  auto pub = ed25519_public_key(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(to_hex(*pub), kRfcPublic);
  auto sig = ed25519_sign(seed, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(to_hex(*sig), kRfcSignature);
  auto ok = ed25519_verify(*pub, {}, *sig);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value());
}

TEST(Ed25519, RefusesSeedsOfTheWrongLength) {
  EXPECT_FALSE(ed25519_public_key(SecretBytes(31)));
  EXPECT_FALSE(ed25519_sign(SecretBytes(33), {}));
}

TEST(Ed25519, AgreesWithEveryWycheproofCase) {
  std::ifstream in(std::string(KAVRO_TEST_VECTORS) + "/wycheproof/ed25519_test.json");
  ASSERT_TRUE(in) << "ed25519_test.json";
  const auto doc = nlohmann::json::parse(in);
  int cases = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto pub = hex(group["publicKey"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      ++cases;
      const auto msg = hex(t["msg"].get<std::string>());
      const auto sig = hex(t["sig"].get<std::string>());
      const auto r = ed25519_verify(pub, msg, sig);
      const bool accepted = r.ok() && r.value();
      EXPECT_EQ(accepted, t["result"] == "valid") << "tcId " << t["tcId"] << " " << t["comment"];
      // Wycheproof's keys are all curve points: the only errors may come from lengths.
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind, SignatureError::Kind::InvalidSignature) << "tcId " << t["tcId"];
        EXPECT_NE(sig.size(), kEd25519SignatureBytes) << "tcId " << t["tcId"];
      }
    }
  }
  EXPECT_EQ(cases, doc["numberOfTests"].get<int>());
}

// y = 2 has no x on the curve; y = p + 2 is the same value unreduced.
constexpr std::string_view kNoPointY2 = "0200000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kNoPointY2Unreduced = "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
// Encodings of the neutral point (0, 1): canonical, with y = p + 1, and with the sign bit on x = 0.
constexpr std::string_view kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kIdentityUnreduced = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr std::string_view kIdentitySignBit = "0100000000000000000000000000000000000000000000000000000000000080";

TEST(Ed25519, ClassifiesKeysByPointDecompression) {
  EXPECT_TRUE(ed25519_point_decompresses(hex(kRfcPublic)));
  EXPECT_TRUE(ed25519_point_decompresses(hex(kIdentityUnreduced)));
  EXPECT_TRUE(ed25519_point_decompresses(hex(kIdentitySignBit)));
  EXPECT_FALSE(ed25519_point_decompresses(hex(kNoPointY2)));
  EXPECT_FALSE(ed25519_point_decompresses(hex(kNoPointY2Unreduced)));
  EXPECT_FALSE(ed25519_point_decompresses(std::vector<std::uint8_t>(31, 0)));
}

TEST(Ed25519, ReportsUndecodableKeysAndBadLengthsAsErrors) {
  struct Case {
    std::string_view key;
    std::size_t sig_len;
    SignatureError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kNoPointY2, 64, SignatureError::Kind::InvalidPublicKey, "signature error: Cannot decompress Edwards point"},
      {kNoPointY2Unreduced, 64, SignatureError::Kind::InvalidPublicKey,
       "signature error: Cannot decompress Edwards point"},
      // The key is judged first, so a bad key wins over a bad length.
      {kNoPointY2, 63, SignatureError::Kind::InvalidPublicKey, "signature error: Cannot decompress Edwards point"},
      {kRfcPublic, 63, SignatureError::Kind::InvalidSignature, "Ed25519 signature must be 64 bytes, got 63"},
      {kRfcPublic, 0, SignatureError::Kind::InvalidSignature, "Ed25519 signature must be 64 bytes, got 0"},
      {kRfcPublic, 65, SignatureError::Kind::InvalidSignature, "Ed25519 signature must be 64 bytes, got 65"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> sig = hex(kRfcSignature);
    sig.resize(c.sig_len, 0);
    const auto r = ed25519_verify(hex(c.key), {}, sig);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Ed25519, TreatsANonCanonicalScalarAsABadSignature) {
  // s + L still satisfies the group equation; only the s < L rule refuses it.
  std::vector<std::uint8_t> sig = hex(kRfcSignature);
  const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  const auto r = ed25519_verify(hex(kRfcPublic), {}, sig);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
}

TEST(Ed25519, AcceptsNonStrictEncodingsOfTheNeutralKey) {
  // With A the neutral point and s = 0, [s]B - [k]A is the neutral point for every message,
  // whose encoding is the R below. A strict verifier refuses all three keys; this one does not.
  std::vector<std::uint8_t> sig = hex(kIdentity);
  sig.resize(64, 0);
  const std::vector<std::uint8_t> msg = {'a', 'b', 'c'};
  for (auto key : {kIdentity, kIdentityUnreduced, kIdentitySignBit}) {
    const auto r = ed25519_verify(hex(key), msg, sig);
    ASSERT_TRUE(r.ok()) << key;
    EXPECT_TRUE(r.value()) << key;
  }
}

TEST(Ed25519, RejectsASignatureOverAnotherMessage) {
  const auto r = ed25519_verify(hex(kRfcPublic), std::vector<std::uint8_t>{0x00}, hex(kRfcSignature));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
}

}  // namespace
}  // namespace kavro::crypto
