// The engine builds the primary registry's pinned HTTPS client and its RegistryClient.
#include <gtest/gtest.h>

#include "kavro/core/config.hpp"
#include "kavro/core/engine.hpp"
#include "registry_servers.hpp"
#include "test_support.hpp"

namespace kavro::core {
namespace {

// Checks that creating a verification engine builds the pinned HTTPS client and the RegistryClient
// for the configured endpoint, logging each step in order. It also checks that a malformed pin
// fails creation before the platform signer starts. Log lines are captured by RegistryLog and
// filtered to the engine target.
constexpr std::string_view kEngine = "kavro_verify_core::engine";

TEST(EngineRegistryClients, AreBuiltInOrderWithTheirLines) {
  test::TempDir dir;
  test::ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  test::RegistryLog log;
  VerificationConfig config = default_config();
  // sha256: followed by 64 hex characters decodes to the 32-byte pin checked below.
  config.certificate_fingerprint = "sha256:" + std::string(64, 'a');
  auto engine = create_verification_engine(config);
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_EQ((*engine)->https_client().base_url, config.https_endpoint);
  EXPECT_EQ((*engine)->https_client().pin->size(), 32u);
  ASSERT_TRUE((*engine)->registry_client());

  std::vector<std::string> lines;
  for (const auto& m : test::RegistryLog::messages(log::Level::Info, kEngine))
    if (m.find("client") != std::string::npos || m.find("initializ") != std::string::npos) lines.push_back(m);
  const std::string url = config.https_endpoint;
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "VerificationEngine: starting initialization");
  EXPECT_EQ(lines[1], "VerificationEngine: creating HTTPS client \u2192 " + url);
  EXPECT_TRUE(lines[2].starts_with("VerificationEngine: initializing platform signer"));
  EXPECT_EQ(lines[lines.size() - 2], "VerificationEngine: creating registry client \u2192 " + url);
  EXPECT_EQ(lines.back(), "VerificationEngine: initialization complete");
  EXPECT_EQ(test::RegistryLog::events(kEngine).back().field("registry_available"), "true");
}

TEST(EngineRegistryClients, ABadPinFailsCreationBeforeThePlatformSigner) {
  test::TempDir dir;
  test::ScopedEnv data("KAVRO_DATA_DIR", dir.path().c_str());
  test::RegistryLog log;
  VerificationConfig config = default_config();
  // z is not a hex digit, so decoding stops at position 0.
  config.certificate_fingerprint = "zz";
  auto engine = create_verification_engine(config);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().to_string(), "HTTPS error: Invalid certificate fingerprint: Invalid character 'z' at position 0");
  // No line at any level may show the platform signer starting.
  for (const auto& m : test::RegistryLog::messages(std::nullopt, kEngine))
    EXPECT_FALSE(m.starts_with("VerificationEngine: initializing platform signer")) << m;
}

}  // namespace
}  // namespace kavro::core
