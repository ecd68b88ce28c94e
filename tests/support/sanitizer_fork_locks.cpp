// GCC's AddressSanitizer runtime before GCC 14 has no fork handlers of its own: a child forked
// while another thread holds the runtime's allocator, thread registry or stack depot lock waits
// on it for good, whatever the program does (seen as children stuck in
// __sanitizer::SizeClassAllocator64::GetFromAllocator). Later runtimes take those locks around
// fork themselves, in this order; this does the same for the test programs of the sanitizer
// build, which link the runtime statically for it (its shared form does not export these
// functions; tests/CMakeLists.txt checks that they exist). Registered by the first constructor
// of the program, ahead of the library's handlers (which are installed by a constructor of the
// default priority), so its prepare step runs last and its parent and child steps first: nothing
// allocates while it holds the locks.
#if defined(KAVRO_TEST_ASAN_FORK_LOCKS)

#include <pthread.h>

namespace __lsan {
void LockThreadRegistry();
void UnlockThreadRegistry();
void LockAllocator();
void UnlockAllocator();
}  // namespace __lsan
namespace __sanitizer {
void StackDepotLockAll();
void StackDepotUnlockAll();
}  // namespace __sanitizer

namespace {

void lock_runtime() {
  __lsan::LockThreadRegistry();
  __lsan::LockAllocator();
  __sanitizer::StackDepotLockAll();
}

void unlock_runtime() {
  __sanitizer::StackDepotUnlockAll();
  __lsan::UnlockAllocator();
  __lsan::UnlockThreadRegistry();
}

[[gnu::constructor(101)]] void take_runtime_locks_around_fork() {
  (void)pthread_atfork(&lock_runtime, &unlock_runtime, &unlock_runtime);
}

}  // namespace

#endif
