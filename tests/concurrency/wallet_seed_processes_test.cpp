// Several processes make the wallet seed for the first time at the same moment: one seed file
// results and every process reports the same wallet.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kavro_verify.h"
#include "test_support.hpp"

namespace kavro::test {
namespace {

TEST(WalletSeedAcrossProcesses, FirstCreationByManyProcessesAtOnceGivesOneWallet) {
  constexpr int kProcesses = 6;
  TempDir tmp;
  ScopedEnv data("KAVRO_DATA_DIR", (tmp.path() / "data").c_str());
  ScopedEnv home("HOME", (tmp.path() / "home").c_str());
  ScopedEnv key("KAVRO_KEY_PATH", nullptr);
  ScopedEnv quiet("KAVRO_LOG", "off");
  std::set<std::string> before;
  {
    KavroVerifyHandle* h = kavro_verify_init();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(kavro_verify_generate_key(h), 0);
    kavro_verify_destroy(h);  // the parent holds no library threads when it forks
  }
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "data")) before.insert(e.path().filename());

  for (int round = 0; round < 5; ++round) {
    // Back to no wallet seed: remove whatever the previous round made.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "data"))
      if (!before.count(e.path().filename())) std::filesystem::remove(e.path());

    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
      int result[2];
      ASSERT_EQ(::pipe(result), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        ::close(ready[0]);
        ::close(result[0]);
        KavroVerifyHandle* h = kavro_verify_init();
        if (!h) ::_exit(2);
        const char at_gate = 'r';
        if (::write(ready[1], &at_gate, 1) != 1) ::_exit(5);
        ::close(ready[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // released together when the parent closes the gate
        uint8_t* out = nullptr;
        size_t len = 0;
        if (kavro_verify_derive_secp256k1_pubkey(h, &out, &len) != 0) ::_exit(3);
        if (::write(result[1], out, len) != static_cast<ssize_t>(len)) ::_exit(4);
        kavro_verify_free(out);
        kavro_verify_destroy(h);
        ::_exit(0);
      }
      ::close(result[1]);
      children.emplace_back(pid, result[0]);
    }
    ::close(gate[0]);
    ::close(ready[1]);
    // Every child at the gate: one byte from each, or the end of the pipe once every child that
    // could write has gone (a failed one reports through its status below).
    int at_gate = 0;
    pollfd waiting{ready[0], POLLIN, 0};
    while (at_gate < kProcesses && ::poll(&waiting, 1, 30000) == 1) {
      char c;
      if (::read(ready[0], &c, 1) != 1) break;
      ++at_gate;
    }
    ::close(ready[0]);
    EXPECT_EQ(at_gate, kProcesses) << "round " << round;
    ::close(gate[1]);
    std::set<std::string> wallets;
    for (auto [pid, fd] : children) {
      std::string got;
      char buf[128];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 60000) == 1) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
      EXPECT_EQ(got.size(), 65u);
      wallets.insert(got);
    }
    EXPECT_EQ(wallets.size(), 1u) << "round " << round;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "data"))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace kavro::test
