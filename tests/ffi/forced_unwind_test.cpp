// A host thread ended from inside the log callback (pthread_exit, as Python does to a thread that
// asks for the interpreter while it shuts down) unwinds through the library's catch-alls. Each
// case runs in a child process, so a library that swallows the unwinding, which aborts the
// process with "FATAL: exception not rethrown", fails the case instead of the test program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "kavro_verify.h"
#include "process.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// What the child's host thread does, and the callback line on that thread that ends it.
struct Case {
  const char* name;
  const char* trigger;  // a prefix of the callback message
  int32_t (*call)(KavroVerifyHandle* live);  // an export call; its result is not looked at
};

thread_local bool t_doomed = false;
const char* g_trigger = nullptr;
std::atomic<bool> g_fired{false};
std::atomic<bool> g_returned{false};

void end_thread_on_trigger(int32_t, const char*, const char* message) {
  if (!t_doomed || std::string(message).rfind(g_trigger, 0) != 0) return;
  g_fired = true;
  ::pthread_exit(nullptr);
}

struct HostThread {
  const Case* c;
  KavroVerifyHandle* live;
};

void* host_thread(void* arg) {
  const auto* h = static_cast<HostThread*>(arg);
  t_doomed = true;
  const int32_t rc = h->c->call(h->live);
  (void)rc;
  g_returned = true;  // the callback should have ended the thread before this
  return nullptr;
}

// Exit codes of the child: 0 the thread ended inside the callback and the library still works.
int run_case(const Case& c, const std::filesystem::path& dir) {
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);  // the library's own log lines
  ::setenv("KAVRO_LOG", "debug", 1);
  ::setenv("KAVRO_DATA_DIR", (dir / "data").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("KAVRO_KEY_PATH");
  KavroVerifyHandle* live = kavro_verify_init();  // sets up logging
  if (!live) return 10;
  g_trigger = c.trigger;
  kavro_verify_set_log_callback(&end_thread_on_trigger);
  HostThread h{&c, live};
  pthread_t t;
  if (::pthread_create(&t, nullptr, &host_thread, &h) != 0) return 11;
  if (::pthread_join(t, nullptr) != 0) return 12;
  if (!g_fired) return 13;
  if (g_returned) return 14;
  kavro_verify_set_log_callback(nullptr);
  // Nothing the unwinding passed through was left locked or half-built.
  if (kavro_verify_has_key(live) != 0) return 15;
  KavroVerifyHandle* another = kavro_verify_init();
  if (!another) return 16;
  kavro_verify_destroy(another);
  kavro_verify_destroy(live);
  return 0;
}

TEST(ForcedUnwind, HostThreadEndedInsideTheLogCallbackLeavesTheProcessRunning) {
  const Case cases[] = {
      // The export wrapper's catch-all.
      {"export_body", "has_key: null handle", [](KavroVerifyHandle*) { return kavro_verify_has_key(nullptr); }},
      // The wrapper around one internal operation inside an export.
      {"operation_inside_export", "MutableEd25519Signer::generate_key",
       [](KavroVerifyHandle* live) { return kavro_verify_generate_key(live); }},
      // kavro_verify_init's own catch-all, with a half-built handle to unwind.
      {"init", "KAVROVerify FFI init complete", [](KavroVerifyHandle*) -> int32_t { return kavro_verify_init() != nullptr; }},
      // The key store's guard around loading the persisted key, during init.
      {"key_load_during_init", "No persisted Ed25519 key found", [](KavroVerifyHandle*) -> int32_t { return kavro_verify_init() != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavro::test::TempDir dir;
    const std::string err = (dir.path() / "stderr.txt").string();
    const auto status = kavro::test::run_in_child([&] { return run_case(c, dir.path()); }, err, 60s);
    ASSERT_TRUE(status.has_value()) << "the child did not end within 60 s";
    EXPECT_EQ(kavro::test::exit_code(*status), 0) << kavro::test::read_text(err);
  }
}

}  // namespace
