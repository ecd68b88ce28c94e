/*
 * Checks the text that each VerifyError kind renders and sha256_hex on three known inputs. It also
 * checks default_config: its built-in values, and how cache_dir is chosen from XDG_CACHE_HOME,
 * HOME and TMPDIR. Each cache case sets all three variables through ScopedEnv objects that live
 * for one loop iteration.
 */
#include <gtest/gtest.h>

#include "kavro/core/config.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/error.hpp"
#include "test_support.hpp"

namespace kavro::core {
namespace {

using kavro::test::ScopedEnv;

TEST(VerifyErrorText, RendersEachKind) {
  EXPECT_EQ(VerifyError::sources_disagree().to_string(), "Verification sources disagree");
  // A present retry-after renders as Some(30). An absent one renders as None directly before the
  // trailing "s", which gives "Nones".
  EXPECT_EQ(VerifyError::registry_rate_limited("https://r/v1/x", 30).to_string(),
            "Registry rate-limited at https://r/v1/x (retry after Some(30)s)");
  EXPECT_EQ(VerifyError::registry_rate_limited("https://r/v1/x", std::nullopt).to_string(),
            "Registry rate-limited at https://r/v1/x (retry after Nones)");
  // Keyring and crypto errors are wrapped by constructing VerifyError from them, and their own
  // text follows a kind prefix.
  EXPECT_EQ(VerifyError(keyring::KeyringError::no_hsm()).to_string(),
            "Keyring error: No hardware security module available on this platform");
  EXPECT_EQ(VerifyError(keyring::CryptoError::signature_verification_failed()).to_string(),
            "Crypto error: Signature verification failed");
  EXPECT_EQ(VerifyError::registry_not_found("u").to_string(), "Registry resource not found: u");
}

TEST(Sha256Hex, PublishedDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(CacheDir, FollowsXdgHomeAndTmpdir) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* tmpdir;
    std::string expected;
  };
  // A trailing slash in XDG_CACHE_HOME is not doubled. An empty value gives a relative path
  // instead of falling back, but the lone byte 0xff falls back to HOME/.cache. An empty HOME
  // likewise gives a relative .cache path. With neither set, TMPDIR, or else /tmp, is used with
  // the -cache suffix.
  const Case cases[] = {
      {"/x/", "/h", nullptr, "/x/kavro-verify"},
      {"/x", "/h", nullptr, "/x/kavro-verify"},
      {"", "/h", nullptr, "kavro-verify"},
      {"\xff", "/h", nullptr, "/h/.cache/kavro-verify"},
      {nullptr, "", nullptr, ".cache/kavro-verify"},
      {nullptr, nullptr, nullptr, "/tmp/kavro-verify-cache"},
      {nullptr, nullptr, "/var/t", "/var/t/kavro-verify-cache"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(default_config().cache_dir, std::filesystem::path(c.expected));
  }
}

TEST(DefaultConfig, BuiltInValues) {
  const auto c = default_config();
  EXPECT_EQ(c.key_alias, "kavro_verify_key");
  EXPECT_TRUE(c.additional_https_endpoints.empty());
  EXPECT_EQ(c.timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.consensus_mode, ConsensusMode::HttpsAuthoritative);
  EXPECT_EQ(c.https_endpoint.rfind("https://", 0), 0u);
  EXPECT_NE(c.https_endpoint.back(), '/');
}

}  // namespace
}  // namespace kavro::core
