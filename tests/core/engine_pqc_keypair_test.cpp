// The verification engine's software ML-DSA-65 key pair.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kavro/common/log.hpp"
#include "kavro/core/config.hpp"
#include "kavro/core/engine.hpp"
#include "kavro/crypto/mldsa.hpp"
#include "test_support.hpp"

namespace kavro::core {
namespace {

// Checks that each verification engine creates its own software ML-DSA-65 key pair and logs it
// between the platform-signer and completion lines. observe is installed as the log subscriber's
// observer and stores each engine-target event as a message|name=value line under g_mutex. The
// test holds the same lock while it reads those lines. The data directory is pointed at a
// temporary directory for the test.
std::mutex g_mutex;
std::vector<std::string> g_lines;  // "message|field=value,..."

void observe(const log::Event& e) {
  if (e.target != "kavro_verify_core::engine") return;
  std::string line(e.message);
  for (const auto& f : *e.fields) {
    line.append("|").append(f.name).append("=").append(f.value.text);
  }
  std::lock_guard lock(g_mutex);
  g_lines.push_back(std::move(line));
}

TEST(EnginePqcKeyPair, IsFreshPerEngineAndLoggedAfterThePlatformSigner) {
  test::TempDir dir;
  test::ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  log::SubscriberConfig config;
  config.filter = "info";
  config.colour = false;
  config.to_stderr = true;
  config.observer = &observe;
  ASSERT_TRUE(log::install_subscriber(config));

  auto first = create_verification_engine(default_config());
  auto second = create_verification_engine(default_config());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ((*first)->pqc_public_key().size(), crypto::mldsa::kPublicKeyBytes);
  // Two engines built from the same config must not share a public key.
  EXPECT_NE((*first)->pqc_public_key(), (*second)->pqc_public_key());

  std::lock_guard lock(g_mutex);
  auto index_of = [](std::string_view prefix) {
    for (std::size_t i = 0; i < g_lines.size(); ++i)
      if (g_lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  const long signer = index_of("VerificationEngine: platform signer ready");
  const long pqc = index_of("VerificationEngine: ML-DSA-65 PQC signer initialized (software)");
  const long complete = index_of("VerificationEngine: initialization complete");
  // index_of gives the index of the first line starting with the prefix, or -1. The PQC line must
  // exist and must fall between the signer and completion lines.
  ASSERT_GE(pqc, 0);
  EXPECT_LT(signer, pqc);
  EXPECT_LT(pqc, complete);
  EXPECT_EQ(g_lines[static_cast<std::size_t>(pqc)],
            "VerificationEngine: ML-DSA-65 PQC signer initialized (software)|pqc_public_key_size=1952");
}

}  // namespace
}  // namespace kavro::core
