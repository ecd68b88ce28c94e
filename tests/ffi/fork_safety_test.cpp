// A host forks after using the library (Python's multiprocessing does so by default), or while
// other threads are inside it: the child builds its own handle and runs every kind of export,
// network ones within their normal time-outs, whatever the parent was doing with the library
// when it forked.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "kavro/core/digest.hpp"
#include "kavro_verify.h"
#include "lib/ffi_support.hpp"
#include "loopback_registry.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTotal = "sha256:04d4345e3c3a008a904ff2dd7b28d9d7895f962a38bee2724a3b714b0eab2d06";
constexpr const char* kNonce = R"({"nonce":"pi-n","expires_at":"soon"})";

std::string tagged(const std::string& content) { return "sha256:" + core::sha256_hex(content); }

// The child's work: the parent's handle (when it still had one) given back, a new handle, the
// Play Integrity nonce relay, the tree check. Its exit code names the first step that failed.
[[noreturn]] void run_child(KavroVerifyHandle* parents, const std::string& tree_request,
                            const std::string& registry_url) {
  // Its threads are not in the child: this must return without waiting for them.
  kavro_verify_destroy(parents);
  KavroVerifyHandle* h = kavro_verify_init();
  if (!h) ::_exit(10);
  uint8_t* out = nullptr;
  size_t len = 0;
  if (kavro_verify_get_integrity_nonce(h, &out, &len) != 0) ::_exit(11);
  const bool nonce_ok = std::string(reinterpret_cast<char*>(out), len) == kNonce;
  kavro_verify_free(out);
  if (!nonce_ok) ::_exit(12);
  char* result = nullptr;
  if (kavro_verify_tree(tree_request.c_str(), registry_url.c_str(), &result) != 0 || !result) ::_exit(13);
  const bool tree_ok = std::string(result).find(R"("valid":true)") != std::string::npos;
  kavro_verify_free_string(result);
  if (!tree_ok) ::_exit(14);
  kavro_verify_destroy(h);
  ::_exit(0);
}

// The child's exit code (128 + signal when a signal ended it), or nullopt when it did not end
// within `limit`. A child that does not end has the stacks of its threads written to `stacks`
// (when gdb is installed), for the failure message, and is then killed.
std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds limit, std::string& stacks) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (fd >= 0) ::close(fd);
      return exit_code(status);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (r < 0 || left.count() <= 0) break;
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));  // readable once the child has ended
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (fd >= 0) ::close(fd);
  TempDir dir;
  const auto out = dir.path() / "stacks.txt";
  const int gdb = run_process({"timeout", "120", "gdb", "-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"},
                              out.string());
  stacks = "gdb exit " + std::to_string(gdb) + ":\n" + read_text(out);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

enum class ParentState {
  InitOnly,            // a handle made and destroyed, no request
  HandleAliveAfterRequest,
  RequestInFlight,     // another thread of the parent is in a request at the fork
  DestroyedAfterRequest,
};

class ForkAfterUse : public ::testing::TestWithParam<ParentState> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(registry_.start(error)) << error;
    std::filesystem::create_directories(tree_ / "dir");
    write_text(tree_ / "a.txt", "A");
    write_text(tree_ / "dir/b.txt", "B");
    record_ = R"({"build_id":"b-1","version":"1.0","build_hash":"bh","file_manifest_hash":")" +
                               std::string(kTotal) + R"(","file_manifest_count":2,"file_manifest_json":{"version":"1.0","files":{"a.txt":")" +
                               tagged("A") + R"(","dir/b.txt":")" + tagged("B") + R"("}}})";
    registry_.server->script(R"({"routes": {
      "GET /v1/integrity/nonce": [{"status": 200, "body": )" + LoopbackRegistry::json_text(kNonce) + R"(}],
      "/v1/builds/1.0?project=demo": [{"status": 200, "body": )" + LoopbackRegistry::json_text(record_) + "}]}}");
  }

  std::string tree_request() const {
    return R"({"root":")" + tree_.native() + R"(","project":"demo","binary_version":"1.0"})";
  }

  TempDir tmp_;
  std::filesystem::path tree_ = tmp_.path() / "tree";
  ScopedEnv data_{"KAVRO_DATA_DIR", (tmp_.path() / "data").c_str()};
  ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
  ScopedEnv key_{"KAVRO_KEY_PATH", nullptr};
  ScopedEnv quiet_{"KAVRO_LOG", "off"};
  LoopbackRegistry registry_;
  std::string record_;
};

TEST_P(ForkAfterUse, ChildRunsTheRelayAndTheTreeCheck) {
  KavroVerifyHandle* h = kavro_verify_init();
  ASSERT_NE(h, nullptr);
  std::thread in_flight;
  switch (GetParam()) {
    case ParentState::InitOnly:
      kavro_verify_destroy(h);
      h = nullptr;
      break;
    case ParentState::HandleAliveAfterRequest:
    case ParentState::DestroyedAfterRequest: {
      uint8_t* out = nullptr;
      size_t len = 0;
      ASSERT_EQ(kavro_verify_get_integrity_nonce(h, &out, &len), 0);
      kavro_verify_free(out);
      char* result = nullptr;
      ASSERT_EQ(kavro_verify_tree(tree_request().c_str(), registry_.server->url().c_str(), &result), 0);
      kavro_verify_free_string(result);
      if (GetParam() == ParentState::DestroyedAfterRequest) {
        kavro_verify_destroy(h);
        h = nullptr;
      }
      break;
    }
    case ParentState::RequestInFlight: {
      // A relay whose registry answers late: the fork lands inside its transfer. Later requests
      // (the child's) get prompt answers.
      registry_.server->script(R"({"routes": {"GET /v1/integrity/nonce": [{"status": 200, "body": )" +
                               LoopbackRegistry::json_text(kNonce) + R"(, "delay_ms": 1500}, {"status": 200, "body": )" +
                               LoopbackRegistry::json_text(kNonce) + R"(}], "/v1/builds/1.0?project=demo": [{"status": 200, "body": )" +
                               LoopbackRegistry::json_text(record_) + "}]}}");
      in_flight = std::thread([h] {
        uint8_t* out = nullptr;
        size_t len = 0;
        if (kavro_verify_get_integrity_nonce(h, &out, &len) == 0) kavro_verify_free(out);
      });
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (registry_.server->requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(registry_.server->requests().empty());
      break;
    }
  }

  const std::string request = tree_request();
  const std::string url = registry_.server->url();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_child(h, request, url);
  std::string stacks;
  const auto code = wait_for_child(pid, 40s, stacks);
  EXPECT_TRUE(code) << "the child hung:\n" << stacks;
  EXPECT_EQ(code.value_or(-1), 0);

  if (in_flight.joinable()) in_flight.join();
  if (h) kavro_verify_destroy(h);
}

INSTANTIATE_TEST_SUITE_P(ParentStates, ForkAfterUse,
                         ::testing::Values(ParentState::InitOnly, ParentState::HandleAliveAfterRequest,
                                           ParentState::RequestInFlight, ParentState::DestroyedAfterRequest),
                         [](const auto& info) {
                           switch (info.param) {
                             case ParentState::InitOnly: return "InitOnly";
                             case ParentState::HandleAliveAfterRequest: return "HandleAliveAfterRequest";
                             case ParentState::RequestInFlight: return "RequestInFlight";
                             case ParentState::DestroyedAfterRequest: return "DestroyedAfterRequest";
                           }
                           return "Unknown";
                         });

// ---- Forks while other threads are inside the library ------------------------------------------

// An attestation under way in the parent keeps the key exports of a child refusing only when it
// runs on the thread that forked: the others go on in the parent, not in the child.
enum class AttestingThread { Another, TheForkingOne };

class ForkDuringAttestation : public ::testing::TestWithParam<AttestingThread> {
 protected:
  TempDir tmp_;
  ScopedEnv data_{"KAVRO_DATA_DIR", (tmp_.path() / "data").c_str()};
  ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
  ScopedEnv key_{"KAVRO_KEY_PATH", nullptr};
  ScopedEnv quiet_{"KAVRO_LOG", "off"};
};

TEST_P(ForkDuringAttestation, OnlyTheForkingThreadsOwnAttestationGoesOnInTheChild) {
  std::promise<void> running, release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<ffi::AttestationRunningGuard> own;
  std::thread other;
  if (GetParam() == AttestingThread::Another) {
    other = std::thread([&running, released] {
      ffi::AttestationRunningGuard attesting;
      running.set_value();
      released.wait_for(std::chrono::seconds(60));
    });
    EXPECT_EQ(running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  } else {
    own.emplace();
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    KavroVerifyHandle* h = kavro_verify_init();
    if (!h) ::_exit(10);
    static constexpr uint8_t kMessage[] = {'m'};
    uint8_t* sig = nullptr;
    size_t len = 0;
    const int32_t r = kavro_verify_sign(h, kMessage, sizeof kMessage, &sig, &len);
    if (r == 0) kavro_verify_free(sig);
    kavro_verify_destroy(h);
    ::_exit(r == 0 ? 0 : r == ffi::AttestationInProgress ? 100 : 11);
  }
  std::string stacks;
  const auto code = pid > 0 ? wait_for_child(pid, std::chrono::seconds(30), stacks) : std::nullopt;
  release.set_value();
  if (other.joinable()) other.join();
  ASSERT_TRUE(code) << "no child, or it hung:\n" << stacks;
  EXPECT_EQ(*code, GetParam() == AttestingThread::Another ? 0 : 100);
}

INSTANTIATE_TEST_SUITE_P(Threads, ForkDuringAttestation,
                         ::testing::Values(AttestingThread::Another, AttestingThread::TheForkingOne),
                         [](const auto& info) {
                           return info.param == AttestingThread::Another ? "Another" : "TheForkingOne";
                         });

}  // namespace
}  // namespace kavro::test
