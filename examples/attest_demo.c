/*
 * Full attestation of an example agent through the C interface: runs kavro_verify_run_attestation
 * on the agent tree given on the command line, prints the report, then changes one agent file
 * and runs it again to show the failed module check.
 *
 *   kavro_attest_demo <agent_root> <agent_version> <file_to_change>
 *
 * The library must have been built with its registry and steward-key endpoints pointed at
 * services that know the agent's build (scripts/demo does this on loopback).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavro_verify.h"

/* The JSON text value of `key` in a compact document, unescaped (enough for this demo's output). */
static char *json_text_member(const char *json, size_t len, const char *key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char *end = json + len;
  const char *p = strstr(json, pattern);
  if (!p) return NULL;
  p += strlen(pattern);
  char *out = malloc(len + 1);
  if (!out) return NULL;
  size_t n = 0;
  while (p < end && *p != '"') {
    if (*p == '\\' && p + 1 < end) {
      ++p;
      switch (*p) {
        case 'n': out[n++] = '\n'; break;
        case 't': out[n++] = '\t'; break;
        case 'u': p += 4; out[n++] = '?'; break;
        default: out[n++] = *p; break;
      }
      ++p;
    } else {
      out[n++] = *p++;
    }
  }
  out[n] = '\0';
  return out;
}

static void print_member(const char *json, size_t len, const char *key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char *p = strstr(json, pattern);
  if (!p) return;
  p += strlen(pattern);
  const char *q = p;
  while (q < json + len && *q != ',' && *q != '}') ++q;
  printf("%s=%.*s ", key, (int)(q - p), p);
}

static int attest(KavroVerifyHandle *h, const char *root, const char *version) {
  char request[4096];
  int n = snprintf(request, sizeof request,
                   "{\"challenge\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,"
                   "31,32],\"agent_version\":\"%s\",\"agent_root\":\"%s\"}",
                   version, root);
  if (n <= 0 || (size_t)n >= sizeof request) return 1;
  uint8_t *out = NULL;
  size_t out_len = 0;
  int32_t rc = kavro_verify_run_attestation(h, (const uint8_t *)request, (size_t)n, &out, &out_len);
  if (rc != 0) {
    printf("kavro_verify_run_attestation returned %d\n", rc);
    return 1;
  }
  char *json = malloc(out_len + 1);
  if (!json) return 1;
  memcpy(json, out, out_len);
  json[out_len] = '\0';
  kavro_verify_free(out);
  char *report = json_text_member(json, out_len, "diagnostics");
  printf("%s", report ? report : "(no report)\n");
  free(report);
  print_member(json, out_len, "valid");
  print_member(json, out_len, "level");
  print_member(json, out_len, "checks_passed");
  print_member(json, out_len, "checks_total");
  const char *errors = strstr(json, "\"errors\":");
  if (errors) {
    const char *close = strchr(errors, ']');
    printf("%.*s", close ? (int)(close - errors + 1) : 0, errors);
  }
  printf("\n");
  free(json);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <agent_root> <agent_version> <file_to_change>\n", argv[0]);
    return 2;
  }
  KavroVerifyHandle *h = kavro_verify_init();
  if (!h) {
    fprintf(stderr, "kavro_verify_init failed\n");
    return 1;
  }
  printf("== Full attestation of the example agent ==\n");
  int failed = attest(h, argv[1], argv[2]);

  printf("\n== The same agent with %s changed ==\n", argv[3]);
  FILE *f = fopen(argv[3], "a");
  if (!f || fputs("# changed after registration\n", f) == EOF || fclose(f) != 0) {
    fprintf(stderr, "cannot change %s\n", argv[3]);
    kavro_verify_destroy(h);
    return 1;
  }
  failed |= attest(h, argv[1], argv[2]);
  kavro_verify_destroy(h);
  return failed;
}
