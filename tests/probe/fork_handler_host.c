/* Test helper: a host with fork handlers of its own, registered in main before its first call
 * into the library; its prepare handler takes the host's lock. In each round a second thread
 * holds that lock around kavro_verify_init() while main forks, so the fork waits for the host's
 * lock while the library is being used under it. Every fork must complete and every child must
 * make a handle of its own. Usage: fork_handler_host [rounds] (default 3). Exit status 0 when
 * every round passed; a child's failure is its exit status plus 100. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kavro_verify.h"

static pthread_mutex_t host_lock = PTHREAD_MUTEX_INITIALIZER;

static void host_prepare(void) { pthread_mutex_lock(&host_lock); }
static void host_after_fork(void) { pthread_mutex_unlock(&host_lock); }

struct round {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int holding; /* the thread holds host_lock and is about to call the library */
  int forked;  /* main has forked: the thread may end */
  KavroVerifyHandle *handle;
};

static void set_flag(struct round *r, int *flag) {
  pthread_mutex_lock(&r->mutex);
  *flag = 1;
  pthread_cond_broadcast(&r->changed);
  pthread_mutex_unlock(&r->mutex);
}

static void wait_flag(struct round *r, const int *flag) {
  pthread_mutex_lock(&r->mutex);
  while (!*flag) pthread_cond_wait(&r->changed, &r->mutex);
  pthread_mutex_unlock(&r->mutex);
}

static void *init_under_host_lock(void *arg) {
  struct round *r = arg;
  pthread_mutex_lock(&host_lock);
  set_flag(r, &r->holding);
  r->handle = kavro_verify_init();
  pthread_mutex_unlock(&host_lock);
  /* Stays until the fork is over, so that no thread of the host ends during it. */
  wait_flag(r, &r->forked);
  return NULL;
}

/* The child: a handle of its own, used, and given back. */
static int child(void) {
  KavroVerifyHandle *h = kavro_verify_init();
  if (!h) return 10;
  uint8_t *key = NULL, *alg = NULL;
  size_t key_len = 0, alg_len = 0;
  if (kavro_verify_get_public_key(h, &key, &key_len, &alg, &alg_len) != KAVRO_VERIFY_SUCCESS) return 11;
  kavro_verify_free(key);
  kavro_verify_free(alg);
  kavro_verify_destroy(h);
  return 0;
}

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 3;
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (pthread_atfork(host_prepare, host_after_fork, host_after_fork) != 0) return 2;
  for (int i = 0; i < rounds; ++i) {
    struct round r = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, NULL};
    pthread_t thread;
    if (pthread_create(&thread, NULL, init_under_host_lock, &r) != 0) return 3;
    wait_flag(&r, &r.holding);
    const pid_t pid = fork();
    if (pid < 0) return 4;
    if (pid == 0) _exit(child());
    printf("round %d: fork completed\n", i);
    set_flag(&r, &r.forked);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 5;
    pthread_join(thread, NULL);
    if (!r.handle) return 6;
    kavro_verify_destroy(r.handle);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      printf("round %d: child ended with status %d\n", i, status);
      return WIFEXITED(status) ? 100 + WEXITSTATUS(status) : 7;
    }
    printf("round %d: child made a handle\n", i);
  }
  return 0;
}
