// A temporary agent environment for the agent-key tests: data and home directories of their
// own, the working directory inside them (legacy key files are looked for there), DEBUG lines
// switched on, and the lines the host's callback receives.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/common/hex.hpp"
#include "kavro_verify.h"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro::test {

inline constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kRfcEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
    "4655141438e7a100b";

class AgentKeyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_);
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  }
  void TearDown() override {
    for (auto* h : handles_) kavro_verify_destroy(h);
    std::filesystem::current_path("/");
  }

  KavroVerifyHandle* open() {
    KavroVerifyHandle* h = kavro_verify_init();
    EXPECT_NE(h, nullptr);
    if (h) handles_.push_back(h);
    return h;
  }
  void close(KavroVerifyHandle* h) {
    std::erase(handles_, h);
    kavro_verify_destroy(h);
  }

  // The agent key's public key as hex, or the result code as text.
  static std::string public_key_hex(KavroVerifyHandle* h) {
    uint8_t* out = nullptr;
    size_t len = 0;
    const int32_t rc = kavro_verify_get_ed25519_public_key(h, &out, &len);
    if (rc != 0) return "code " + std::to_string(rc);
    std::string hex = to_hex(std::span<const std::uint8_t>(out, len));
    kavro_verify_free(out);
    return hex;
  }

  static std::vector<std::uint8_t> rfc_seed() { return from_hex(kRfcSeed).value(); }

  TempDir tmp_;
  std::filesystem::path data_ = tmp_ / "data";
  std::filesystem::path home_ = tmp_ / "home";
  std::filesystem::path key_file_ = data_ / "agent_signing.key";
  ScopedEnv data_env_{"KAVRO_DATA_DIR", data_.c_str()};
  ScopedEnv key_env_{"KAVRO_KEY_PATH", nullptr};
  ScopedEnv home_env_{"HOME", home_.c_str()};
  ScopedEnv xdg_env_{"XDG_DATA_HOME", nullptr};
  ScopedEnv log_env_{"KAVRO_LOG", "debug"};
  LogCapture log_;
  std::vector<KavroVerifyHandle*> handles_;
};

}  // namespace kavro::test
