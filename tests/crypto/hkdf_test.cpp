// HKDF-SHA256 against every case of tests/vectors/wycheproof/hkdf_sha256_test.json.
#include "kavro/crypto/hkdf.hpp"

#include <gtest/gtest.h>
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
}  // namespace kavro::crypto
