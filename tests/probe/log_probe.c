/* Test helper: a host process that creates and destroys one handle through the shared library
 * and echoes every callback line as "CB|level|target|message" on standard output. */
#include <stdio.h>

#include "kavro_verify.h"

static void on_log(int32_t level, const char *target, const char *message) {
  printf("CB|%d|%s|%s\n", (int)level, target, message);
  fflush(stdout);
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  kavro_verify_set_log_callback(on_log);
  KavroVerifyHandle *h = kavro_verify_init();
  if (!h) return 2;
  kavro_verify_destroy(h);
  return 0;
}
