// HKDF-SHA256 against every case of tests/vectors/wycheproof/hkdf_sha256_test.json.
#include "kavro/crypto/hkdf.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "kavro/common/hex.hpp"

namespace kavro::crypto {
namespace {

std::vector<std::uint8_t> hex(const std::string& s) { return from_hex(s).value(); }

TEST(Hkdf, AgreesWithEveryWycheproofCase) {
  std::ifstream in(std::string(KAVRO_TEST_VECTORS) + "/wycheproof/hkdf_sha256_test.json");
  ASSERT_TRUE(in) << "hkdf_sha256_test.json";
  const auto doc = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const auto out = hkdf_sha256(hex(t["salt"]), hex(t["ikm"]), hex(t["info"]), t["size"].get<std::size_t>());
      if (t["result"] == "valid") {
        ASSERT_TRUE(out) << "tcId " << t["tcId"];
        EXPECT_EQ(to_hex(out->expose()), t["okm"].get<std::string>()) << "tcId " << t["tcId"];
      } else {
        EXPECT_FALSE(out) << "tcId " << t["tcId"];
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

// The wrapping key of the TPM-wrapped identity file is derived "without salt"; that must mean
// the RFC's 32 zero bytes.
TEST(Hkdf, AnEmptySaltIsThirtyTwoZeroBytes) {
  const std::vector<std::uint8_t> ikm(64, 0x5a);
  const auto info = as_bytes("aes-256-gcm-key");
  const auto a = hkdf_sha256({}, ikm, info, 32);
  const auto b = hkdf_sha256(std::vector<std::uint8_t>(32, 0), ikm, info, 32);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->equals(b->expose()));
}

}  // namespace
// HKDF has no limit on the info; the named-key derivation passes the host's info through, so a
// long one must derive, not fail. Checked against HMAC directly: for 32 bytes the output is
// HMAC(HMAC(salt, ikm), info || 0x01).
TEST(Hkdf, DerivesWithAnInfoOfAnyLength) {
  const auto salt = as_bytes("TOPAZ-bolts-fig-harvest-d8");
  const std::vector<std::uint8_t> ikm(32, 7);
  for (std::size_t info_len : {std::size_t{1024}, std::size_t{1025}, std::size_t{64} << 10, std::size_t{4} << 20}) {
    std::vector<std::uint8_t> info(info_len, 'i');
    const auto out = hkdf_sha256(salt, ikm, info, 32);
    ASSERT_TRUE(out.has_value()) << info_len;
    unsigned char prk[32];
    unsigned int prk_len = 0;
    ASSERT_NE(HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk, &prk_len),
              nullptr);
    info.push_back(0x01);
    unsigned char expected[32];
    unsigned int expected_len = 0;
    ASSERT_NE(HMAC(EVP_sha256(), prk, static_cast<int>(prk_len), info.data(), info.size(), expected, &expected_len),
              nullptr);
    EXPECT_TRUE(std::equal(out->expose().begin(), out->expose().end(), expected, expected + expected_len)) << info_len;
  }
}

}  // namespace kavro::crypto
