// A host forks after using the library (Python's multiprocessing does so by default), or while
// other threads are inside it, or from inside its log callback: the child builds its own handle
// and runs every kind of export, network ones within their normal time-outs, whatever the
// parent was doing with the library when it forked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavro/core/digest.hpp"
#include "kavro_verify.h"
#include "lib/ffi_support.hpp"
#include "loopback_registry.hpp"
#include "process.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTotal = "sha256:04d4345e3c3a008a904ff2dd7b28d9d7895f962a38bee2724a3b714b0eab2d06";
constexpr const char* kNonce = R"({"nonce":"pi-n","expires_at":"soon"})";

std::string tagged(const std::string& content) { return "sha256:" + core::sha256_hex(content); }

// The tree every child checks: two files under `tree`. Returns the registry's build record for it.
std::string write_tree(const std::filesystem::path& tree) {
  std::filesystem::create_directories(tree / "dir");
  write_text(tree / "a.txt", "A");
  write_text(tree / "dir/b.txt", "B");
  return R"({"build_id":"b-1","version":"1.0","build_hash":"bh","file_manifest_hash":")" + std::string(kTotal) +
         R"(","file_manifest_count":2,"file_manifest_json":{"version":"1.0","files":{"a.txt":")" + tagged("A") +
         R"(","dir/b.txt":")" + tagged("B") + R"("}}})";
}

std::string tree_request_for(const std::filesystem::path& tree) {
  return R"({"root":")" + tree.native() + R"(","project":"demo","binary_version":"1.0"})";
}

// The registry's routes: the nonce relay and the build record, each answered at once.
std::string registry_routes(const std::string& record) {
  return R"({"routes": {
      "GET /v1/integrity/nonce": [{"status": 200, "body": )" + LoopbackRegistry::json_text(kNonce) + R"(}],
      "/v1/builds/1.0?project=demo": [{"status": 200, "body": )" + LoopbackRegistry::json_text(record) + "}]}}";
}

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

// The processes `pid` has started and not yet reaped.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(read_text(task.path() / "children"));
    for (pid_t child = 0; in >> child;) children.push_back(child);
  }
  return children;
}

// The child's exit code (128 + signal when a signal ended it), or nullopt when it did not end
// within `limit`. A child that does not end has the stacks of its threads, and of the processes
// it started, written to `stacks` (when gdb is installed), for the failure message, and is then
// killed with them.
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
  std::vector<pid_t> hung = {pid};
  for (pid_t child : children_of(pid)) hung.push_back(child);
  for (pid_t p : hung) {
    std::filesystem::remove(out);
    const int gdb = run_process({"timeout", "120", "gdb", "-p", std::to_string(p), "-batch", "-ex", "thread apply all bt"},
                                out.string());
    stacks += "process " + std::to_string(p) + ", gdb exit " + std::to_string(gdb) + ":\n" + read_text(out);
  }
  for (auto it = hung.rbegin(); it != hung.rend(); ++it) ::kill(*it, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// OpenSSL 3.0 has no fork handling of its own, and guards some of its process-wide tables with
// locks that most of its operations take: the random generators, the algorithm tables (fetches,
// decoders), the ex-data and ENGINE tables. A child forked while another thread of its parent
// held one of them waits on it at its own first use. These are the exported functions through
// which a thread reaches such a lock. Not among them, and so a fault of the library: the lock of
// one object (X509_STORE_lock: a child must not use its parent's stores) and the thread register
// that ERR_ functions enter a thread in (the library's threads enter and leave it under a lock
// the fork waits for). OpenSSL's certificate checks also read the time through the C library's
// gmtime_r (OPENSSL_gmtime), which takes the C library's time-zone lock, equally without fork
// handling; the library itself never takes that lock.
bool reaches_an_openssl_table_lock(const std::string& function) {
  for (const char* prefix : {"RAND_", "EVP_RAND_", "OSSL_DECODER_", "OSSL_ENCODER_", "ENGINE_", "OBJ_",
                             "CRYPTO_new_ex_data", "CRYPTO_free_ex_data", "CRYPTO_dup_ex_data", "OPENSSL_gmtime"}) {
    if (function.starts_with(prefix)) return true;
  }
  for (const char* suffix : {"_fetch", "_do_all_provided", "_is_a"}) {
    if (function.ends_with(suffix)) return true;
  }
  return false;
}

// From the stacks gdb gave of a hung child: the OpenSSL function through which one of its
// threads waits on one of OpenSSL's own table locks, when every thread that waits on an OpenSSL
// lock waits on such a one; nullopt otherwise (also when there are no stacks to read).
std::optional<std::string> waits_on_openssl_table_lock(const std::string& stacks) {
  std::optional<std::string> found;
  std::istringstream in(stacks);
  std::string line;
  bool in_lock = false;  // the current thread's frames so far end in an OpenSSL lock
  bool on_time_zone_lock = false;  // the current thread waits on the C library's time-zone lock
  while (std::getline(in, line)) {
    if (line.starts_with("Thread ")) {
      if (in_lock) return std::nullopt;  // the previous thread's lock was reached from nowhere known
      continue;
    }
    if (!line.starts_with("#")) continue;
    std::size_t at = line.find_first_of(' ');
    if (at == std::string::npos) continue;
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) continue;
    if (line.compare(at, 2, "0x") == 0) {
      const std::size_t in_at = line.find(" in ", at);
      if (in_at == std::string::npos) continue;
      at = in_at + 4;
    }
    const std::string function = line.substr(at, line.find_first_of(" (", at) - at);
    if (line.starts_with("#0 ")) {
      in_lock = false;
      on_time_zone_lock = line.find("<tzset_lock>") != std::string::npos;
    }
    if (function == "CRYPTO_THREAD_write_lock" || function == "CRYPTO_THREAD_read_lock" ||
        (function == "__tz_convert" && on_time_zone_lock)) {
      in_lock = true;
    } else if (in_lock && function != "??") {
      if (!reaches_an_openssl_table_lock(function)) return std::nullopt;
      found = function;
      in_lock = false;
    }
  }
  if (in_lock) return std::nullopt;
  return found;
}

// Stacks as gdb writes them, cut to the frames that matter.
struct StacksCase {
  const char* name;
  const char* stacks;
  std::optional<std::string> through;
};

constexpr const char* kIdleWorker = R"(Thread 3 (Thread 0x7f36 (LWP 12426) "kavro_ffi_tests"):
#0  0x00007f3643e46f36 in epoll_wait (epfd=12, events=0x7f36, maxevents=128, timeout=-1) at epoll_wait.c:30
#1  0x000055becdd2f4a1 in asio::detail::epoll_reactor::run (this=0x7f36, usec=-1, ops=...) at epoll_reactor.ipp:500
)";
constexpr const char* kRandomGenerator = R"(Thread 1 (Thread 0x7f31 (LWP 2753) "kavro_ffi_tests"):
#0  __futex_abstimed_wait_common (futex_word=0x5609, expected=3) at ./nptl/futex-internal.c:103
#3  ___pthread_rwlock_wrlock (rwlock=0x56094be6a450) at ./nptl/pthread_rwlock_wrlock.c:26
#4  0x00007f3163e3fae9 in CRYPTO_THREAD_write_lock () from /lib/x86_64-linux-gnu/libcrypto.so.3
#5  0x00007f3163f3a5e8 in ?? () from /lib/x86_64-linux-gnu/libcrypto.so.3
#9  0x00007f3163e113ab in EVP_RAND_generate () from /lib/x86_64-linux-gnu/libcrypto.so.3
#10 0x00007f3163e6e552 in RAND_bytes_ex () from /lib/x86_64-linux-gnu/libcrypto.so.3
#11 0x000056093c28fd67 in kavro::crypto::random_bytes (out=...) at ../crypto/src/random.cpp:9
)";
constexpr const char* kThreadRegister = R"(Thread 4 (Thread 0x7f36 (LWP 12427) "kavro_ffi_tests"):
#3  ___pthread_rwlock_wrlock (rwlock=0x55bef27014a0) at ./nptl/pthread_rwlock_wrlock.c:26
#4  0x00007f364463fae9 in CRYPTO_THREAD_write_lock () from /lib/x86_64-linux-gnu/libcrypto.so.3
#5  0x00007f36446331cf in ?? () from /lib/x86_64-linux-gnu/libcrypto.so.3
#7  0x00007f36445e9a69 in ERR_set_mark () from /lib/x86_64-linux-gnu/libcrypto.so.3
#10 0x00007f3644ab127f in SSL_CTX_new_ex () from /lib/x86_64-linux-gnu/libssl.so.3
)";
constexpr const char* kStoreLock = R"(Thread 2 (Thread 0x7f36 (LWP 12425) "kavro_ffi_tests"):
#4  0x00007f364463fae9 in CRYPTO_THREAD_write_lock () from /lib/x86_64-linux-gnu/libcrypto.so.3
#5  0x00007f36446331cf in X509_STORE_lock () from /lib/x86_64-linux-gnu/libcrypto.so.3
#6  0x000055becde39f54 in kavro::core::https::own_copy (shared=0x55be) at ../verify-core/src/https/http_client.cpp:64
)";
constexpr const char* kLibraryLock = R"(Thread 5 (Thread 0x7f36 (LWP 12428) "kavro_ffi_tests"):
#0  futex_wait (private=0, expected=2, futex_word=0x7f363001bb40) at ../sysdeps/nptl/futex-internal.h:146
#3  ___pthread_mutex_lock (mutex=0x7f363001bb40) at ./nptl/pthread_mutex_lock.c:93
#6  0x000055becdb36f80 in std::mutex::lock (this=0x7f363001bb40) at /usr/include/c++/12/bits/std_mutex.h:100
#7  0x000055becde39f54 in kavro::core::https::network_settings () at ../verify-core/src/https/network_settings.cpp:108
)";
constexpr const char* kTimeZoneLock = R"(Thread 1 (Thread 0x7f35 (LWP 16492) "kavro_ffi_tests"):
#0  futex_wait (private=0, expected=2, futex_word=0x7f3504f18700 <tzset_lock>) at ../sysdeps/nptl/futex-internal.h:146
#1  __GI___lll_lock_wait_private (futex=futex@entry=0x7f3504f18700 <tzset_lock>) at ./nptl/lowlevellock.c:34
#2  0x00007f3504e0347c in __tz_convert (timer=1797368655, use_localtime=0, tp=0x7f3502b00010) at ./time/tzset.c:572
#3  0x00007f3505635479 in OPENSSL_gmtime () from /lib/x86_64-linux-gnu/libcrypto.so.3
#4  0x00007f35054ed036 in ASN1_TIME_adj () from /lib/x86_64-linux-gnu/libcrypto.so.3
#11 0x00007f35056e422c in X509_verify_cert () from /lib/x86_64-linux-gnu/libcrypto.so.3
)";
constexpr const char* kTimeZoneLockFromTheLibrary = R"(Thread 1 (Thread 0x7f35 (LWP 16492) "kavro_ffi_tests"):
#0  futex_wait (private=0, expected=2, futex_word=0x7f3504f18700 <tzset_lock>) at ../sysdeps/nptl/futex-internal.h:146
#2  0x00007f3504e0347c in __tz_convert (timer=1797368655, use_localtime=0, tp=0x7f3502b00010) at ./time/tzset.c:572
#3  0x000055becde39f54 in kavro::log::timestamp () at ../common/src/log.cpp:130
)";
constexpr const char* kLockFromNowhere = R"(Thread 6 (Thread 0x7f36 (LWP 12429) "kavro_ffi_tests"):
#4  0x00007f364463fae9 in CRYPTO_THREAD_write_lock () from /lib/x86_64-linux-gnu/libcrypto.so.3
#5  0x00007f36446331cf in ?? () from /lib/x86_64-linux-gnu/libcrypto.so.3
)";

TEST(HungChildStacks, NameOnlyOpenSslsOwnTableLocks) {
  const std::string random_generator = std::string(kIdleWorker) + kRandomGenerator;
  const std::string with_store_lock = std::string(kRandomGenerator) + kStoreLock;
  const std::string with_library_lock = std::string(kLibraryLock) + kRandomGenerator;
  const StacksCase cases[] = {
      {"a thread waits on the random generators' lock", random_generator.c_str(), "EVP_RAND_generate"},
      {"a thread waits in the thread register", kThreadRegister, std::nullopt},
      {"another waits on a store's own lock", with_store_lock.c_str(), std::nullopt},
      {"a lock reached from no known function", kLockFromNowhere, std::nullopt},
      {"a library lock, its holder waiting on OpenSSL's", with_library_lock.c_str(), "EVP_RAND_generate"},
      {"only a library lock", kLibraryLock, std::nullopt},
      {"the time-zone lock from OpenSSL's certificate check", kTimeZoneLock, "OPENSSL_gmtime"},
      {"the time-zone lock from the library's own code", kTimeZoneLockFromTheLibrary, std::nullopt},
      {"no stacks (no gdb)", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits_on_openssl_table_lock(c.stacks), c.through);
  }
}

// A host with fork handlers of its own, registered in main before its first call, forks while
// another of its threads holds the host's lock around kavro_verify_init(). The library's handlers
// were installed when it was loaded, so the host's prepare handler runs first and waits for the
// host's lock before the library's take theirs: the fork completes, three times in a row, and
// every child makes a handle. (Installed at the library's first use instead, they would take the
// library's locks first, and the thread inside kavro_verify_init() would wait for one of them
// while the fork waits for it.)
TEST(HostForkHandlers, RegisteredBeforeTheFirstCallLetEveryForkComplete) {
  TempDir tmp;
  const auto log = tmp.path() / "host.log";
  const pid_t pid = spawn_process({"env", "-u", "KAVRO_KEY_PATH", "KAVRO_DATA_DIR=" + (tmp.path() / "data").string(),
                                   "HOME=" + (tmp.path() / "home").string(), "KAVRO_LOG=off", KAVRO_FORK_HANDLER_HOST,
                                   "3"},
                                  log.string());
  ASSERT_GT(pid, 0);
  std::string stacks;
  const auto code = wait_for_child(pid, 120s, stacks);
  EXPECT_TRUE(code) << "the host hung:\n" << read_text(log) << stacks;
  EXPECT_EQ(code.value_or(-1), 0) << read_text(log);
  EXPECT_NE(read_text(log).find("round 2: child made a handle"), std::string::npos) << read_text(log);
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
    record_ = write_tree(tree_);
    registry_.server->script(registry_routes(record_));
  }

  std::string tree_request() const { return tree_request_for(tree_); }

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
      ASSERT_TRUE(wait_until([&] { return !registry_.server->requests().empty(); }));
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

// Steps of one round of work; a child's exit code names the first that failed.
enum Step : int { kInitFailed = 20, kSignFailed, kSignEd25519Failed, kWalletFailed, kTreeFailed, kRelayFailed };

struct Workload {
  std::string tree_request;
  std::string registry_url;
};

// A network step against the loopback registry, tried up to three times: on a machine short of
// processors a fork storm can stretch a connection past the library's 3 s connect time-out,
// which says nothing about the fork. A child whose client or engine the fork broke fails every
// attempt (or hangs, which the parent's bound catches). Retries are counted, and reported.
std::atomic<int> g_network_retries{0};

template <class Attempt>
bool with_retries(const char* step, Attempt attempt) {
  for (int i = 0; i < 3; ++i) {
    std::string why;
    if (attempt(why)) return true;
    g_network_retries.fetch_add(1);
    // One write, not stdio: a stream's lock may have been held by another thread at the fork.
    const std::string line = "process " + std::to_string(::getpid()) + ": " + step + ", attempt " +
                             std::to_string(i + 1) + ": " + why + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  return false;
}

// One handle through its life: made, used by every kind of export (platform and agent-key
// signing, the wallet, the tree check, a relay to the registry), destroyed. 0 or a Step.
int one_round(const Workload& w) {
  KavroVerifyHandle* h = kavro_verify_init();
  if (!h) return kInitFailed;
  int failed = 0;
  static constexpr uint8_t kMessage[] = {'f', 'o', 'r', 'k'};
  uint8_t* out = nullptr;
  size_t len = 0;
  if (kavro_verify_sign(h, kMessage, sizeof kMessage, &out, &len) == 0 && len == 64) kavro_verify_free(out);
  else failed = kSignFailed;
  if (!failed) {
    if (kavro_verify_sign_ed25519(h, kMessage, sizeof kMessage, &out, &len) == 0 && len == 64) kavro_verify_free(out);
    else failed = kSignEd25519Failed;
  }
  if (!failed) {
    if (kavro_verify_get_wallet_info(h, &out, &len) == 0) kavro_verify_free(out);
    else failed = kWalletFailed;
  }
  if (!failed && !with_retries("tree check", [&](std::string& why) {
        char* result = nullptr;
        if (kavro_verify_tree(w.tree_request.c_str(), w.registry_url.c_str(), &result) != 0 || !result) {
          why = "no result";
          return false;
        }
        const std::string text = result;
        kavro_verify_free_string(result);
        if (text.find(R"("valid":true)") != std::string::npos) return true;
        why = text;
        return false;
      })) {
    failed = kTreeFailed;
  }
  if (!failed && !with_retries("relay", [&](std::string& why) {
        const int32_t r = kavro_verify_get_integrity_nonce(h, &out, &len);
        if (r != 0) {
          why = "result " + std::to_string(r);
          return false;
        }
        const std::string answer(reinterpret_cast<char*>(out), len);
        kavro_verify_free(out);
        why = "answer " + answer;
        return answer == kNonce;
      })) {
    failed = kRelayFailed;
  }
  kavro_verify_destroy(h);
  return failed;
}

std::atomic<std::uint64_t> g_callback_lines{0};
// Counts, nothing more: the callback runs on every thread that logs, children included, and
// takes no lock a fork could leave taken.
void count_line(int32_t, const char*, const char*) { g_callback_lines.fetch_add(1, std::memory_order_relaxed); }

// Threads running rounds until told to stop (or a bound is reached), counting what failed.
class BusyThreads {
 public:
  BusyThreads(int count, const Workload& work) {
    for (int t = 0; t < count; ++t) {
      threads_.emplace_back([this, &work] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        for (int i = 0; i < 100000 && !stop_.load() && std::chrono::steady_clock::now() < deadline; ++i) {
          const int r = one_round(work);
          {
            std::lock_guard lock(mutex_);
            ++rounds_;
            if (r && !failures_++) first_failure_ = r;
          }
          changed_.notify_all();
        }
        {
          std::lock_guard lock(mutex_);
          ++finished_;
        }
        changed_.notify_all();
      });
    }
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;
  ~BusyThreads() { stop(); }

  // Waits until `n` rounds are done in all, or `limit` has passed; true in the first case.
  bool wait_for_rounds(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return rounds_ >= n; });
  }

  // Stops the threads; false when one of them did not come back within the bound (it is then
  // left running, detached, so that the test can report it).
  bool stop() {
    stop_.store(true);
    std::unique_lock lock(mutex_);
    const bool all = changed_.wait_for(lock, std::chrono::seconds(120), [&] { return finished_ == threads_.size(); });
    lock.unlock();
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (all) t.join();
      else t.detach();
    }
    return all;
  }

  int rounds() {
    std::lock_guard lock(mutex_);
    return rounds_;
  }
  int failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  int first_failure() {
    std::lock_guard lock(mutex_);
    return first_failure_;
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  // A fork copies these while a thread may hold the lock; children never touch them.
  std::mutex mutex_;
  std::condition_variable changed_;
  int rounds_ = 0, failures_ = 0, first_failure_ = 0;
  std::size_t finished_ = 0;
};

class ForkWhileBusy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(registry_.start(error)) << error;
    registry_.server->script(registry_routes(write_tree(tree_)));
    work_.tree_request = tree_request_for(tree_);
    work_.registry_url = registry_.server->url();

    // Every key the rounds use exists before the threads start, and one round has run: each
    // round only reads them.
    KavroVerifyHandle* h = kavro_verify_init();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kavro_verify_generate_key(h), 0);
    kavro_verify_destroy(h);
    ASSERT_EQ(one_round(work_), 0);
  }

  // Forks `count` children in a row, each while the parent's threads are busy (fewer when
  // `budget` runs out first: a fork of a large, busy process under a sanitizer can take
  // seconds); `fork_one` forks one and returns its id (or -1). Every child must end with 0
  // within its bound, and the parent's threads must go on working. A child that waits on one of
  // OpenSSL's own table locks (see above) is counted and shown instead: it happens to about one
  // child in a thousand here, and a few more than that fail the test.
  template <class ForkOne>
  void fork_children(int count, std::chrono::seconds budget, ForkOne fork_one) {
    std::vector<std::string> failures;
    std::vector<std::string> openssl_waits;
    int forked = 0;
    int rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    {
      // The library's log lines, the children's too, go to a file: the writes are real, and the
      // test's output stays readable.
      ScopedFdToFile quiet(STDOUT_FILENO, tmp_.path() / "stdout.log");
      BusyThreads busy(3, work_);
      if (!busy.wait_for_rounds(3, std::chrono::seconds(60))) failures.push_back("the parent's threads did not start");
      const auto deadline = start + budget;
      for (int i = 0; i < count && failures.empty() && std::chrono::steady_clock::now() < deadline; ++i) {
        const pid_t pid = fork_one();
        if (pid < 0) {
          failures.push_back("fork " + std::to_string(i) + " did not happen");
          break;
        }
        ++forked;
        std::string stacks;
        const auto code = wait_for_child(pid, std::chrono::seconds(60), stacks);
        if (!code) {
          if (const auto through = waits_on_openssl_table_lock(stacks)) {
            openssl_waits.push_back("child " + std::to_string(i) + " waited on an OpenSSL lock through " + *through +
                                    ":\n" + stacks);
          } else {
            failures.push_back("child " + std::to_string(i) + " hung:\n" + stacks);
          }
        } else if (*code != 0) {
          failures.push_back("child " + std::to_string(i) + " ended with " + std::to_string(*code));
        }
      }
      if (!busy.stop()) failures.push_back("a thread of the parent did not finish its round");
      if (busy.failures()) {
        failures.push_back(std::to_string(busy.failures()) + " of the parent's rounds failed, the first at step " +
                           std::to_string(busy.first_failure()));
      }
      rounds = busy.rounds();
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ forks    ] %d children in %llds, %d rounds of the parent's threads, %llu callback lines, %d parent "
                "network retries, %zu children waited on OpenSSL's own locks\n",
                forked, static_cast<long long>(seconds.count()), rounds,
                static_cast<unsigned long long>(g_callback_lines.load()), g_network_retries.load(),
                openssl_waits.size());
    for (const auto& w : openssl_waits) std::printf("%s\n", w.c_str());
    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_LE(openssl_waits.size(), static_cast<std::size_t>(1 + forked / 50));
    EXPECT_GE(forked, std::min(count, 10)) << "too few forks within the time budget";
  }

  TempDir tmp_;
  std::filesystem::path tree_ = tmp_.path() / "tree";
  ScopedEnv data_{"KAVRO_DATA_DIR", (tmp_.path() / "data").c_str()};
  ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
  ScopedEnv xdg_{"XDG_DATA_HOME", nullptr};
  ScopedEnv key_{"KAVRO_KEY_PATH", nullptr};
  // Many lines, on standard output and to the callback: the log core's locks are busy at the
  // forks.
  ScopedEnv verbose_{"KAVRO_LOG", "debug"};
  ScopedEnv colour_{"NO_COLOR", nullptr};
  LoopbackRegistry registry_;
  Workload work_;
};

TEST_F(ForkWhileBusy, EveryChildOfABusyParentMakesAHandleAndUsesTheExports) {
  kavro_verify_set_log_callback(&count_line);
  fork_children(200, std::chrono::seconds(720), [&] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(one_round(work_));
    return pid;
  });
  kavro_verify_set_log_callback(nullptr);
}

// The host forks from inside its log callback, on whichever thread logged (a caller's thread, a
// runtime worker, a hashing helper), while the other threads go on: the child works, and the
// parent's threads carry on.
std::atomic<int> g_fork_after_lines{-1};  // lines still to pass before the armed fork; -1: none armed
int g_fork_pipe[2] = {-1, -1};
const Workload* g_fork_work = nullptr;

void fork_in_callback(int32_t, const char*, const char*) {
  g_callback_lines.fetch_add(1, std::memory_order_relaxed);
  if (g_fork_after_lines.load() < 0) return;
  if (g_fork_after_lines.fetch_sub(1) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(one_round(*g_fork_work));  // the lines the child logs find nothing armed
  // The pipe hands the id to the test's thread without a lock of the test's own.
  (void)!::write(g_fork_pipe[1], &pid, sizeof pid);
}

TEST_F(ForkWhileBusy, AChildForkedInsideTheLogCallbackMakesAHandleAndUsesTheExports) {
  ASSERT_EQ(::pipe2(g_fork_pipe, O_CLOEXEC), 0);
  g_fork_work = &work_;
  kavro_verify_set_log_callback(&fork_in_callback);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> lines(0, 200);
  fork_children(100, std::chrono::seconds(360), [&]() -> pid_t {
    g_fork_after_lines.store(lines(rng));
    pollfd p{g_fork_pipe[0], POLLIN, 0};
    pid_t pid = -1;
    if (::poll(&p, 1, 60000) != 1 || ::read(g_fork_pipe[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    g_fork_after_lines.store(-1);
    return pid;
  });
  kavro_verify_set_log_callback(nullptr);
  ::close(g_fork_pipe[0]);
  ::close(g_fork_pipe[1]);
}

}  // namespace
}  // namespace kavro::test
