/* A small host program: loads libkavro_verify_ffi and uses it for real. */
#include <stdio.h>
#include <stdlib.h>

#include "kavro_verify.h"

static void on_log(int32_t level, const char *target, const char *message) {
  printf("  [callback] level=%d %s: %s\n", level, target, message);
}

int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  printf("kavro_verify version %s\n", kavro_verify_version());
  kavro_verify_set_log_callback(on_log);
  KavroVerifyHandle *h = kavro_verify_init();
  if (!h) {
    fprintf(stderr, "init failed\n");
    return 1;
  }
  kavro_verify_destroy(h);
  return 0;
}
