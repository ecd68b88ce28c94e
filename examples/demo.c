/*
 * A small host program: loads libkavro_verify_ffi, installs a log callback, creates a handle,
 * signs with the platform signer and with the agent's Ed25519 identity key and checks both
 * signatures independently with OpenSSL, checks a small agent tree against its file manifest
 * before and after a file changes, saves and loads the signed manifest cache, and writes a small
 * signed audit trail (SQLite database and JSON Lines mirror), has it verified, tampers with one
 * row and shows the failure; it shows the agent's EVM wallet address and a wallet signature
 * that OpenSSL verifies and that recovers to that address; last it verifies an example tree
 * against the build record that a small local registry (a thread of this program on 127.0.0.1)
 * answers, then changes one file and shows the mismatch.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "kavro_verify.h"

/* Counts log lines delivered to on_log; main prints the total after the handle is destroyed. */
static int g_callback_lines = 0;

/* Level, target and message are ignored; only the number of calls matters to the demo. */
static void on_log(int32_t level, const char *target, const char *message) {
  (void)level;
  (void)target;
  (void)message;
  g_callback_lines++;
}

static void print_hex(const char *label, const uint8_t *buf, size_t len) {
  printf("%s", label);
  for (size_t i = 0; i < len; i++) printf("%02x", buf[i]);
  printf("\n");
}

/* Verifies r || s over SHA-256(msg) under a 65-byte uncompressed P-256 key, with OpenSSL only. */
static int openssl_verify_p256(const uint8_t *pub, size_t pub_len, const uint8_t *msg, size_t msg_len,
                               const uint8_t *sig, size_t sig_len) {
  /* ok stays 0 unless every step succeeds; each object starts as NULL or freshly allocated, so the
     single done label can free all of them from any failure point. */
  int ok = 0;
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM *params = NULL;
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(NULL, "EC", NULL);
  EVP_PKEY *pkey = NULL;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  ECDSA_SIG *esig = ECDSA_SIG_new();
  unsigned char *der = NULL;
  int der_len = 0;
  /* The signature must be exactly 64 bytes, r then s, each a 32-byte big-endian integer. */
  if (!bld || !pctx || !md || !esig || sig_len != 64) goto done;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
  params = OSSL_PARAM_BLD_to_param(bld);
  if (!params || EVP_PKEY_fromdata_init(pctx) != 1 ||
      EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
    goto done;
  /* BN_bin2bn reads each 32-byte half as a big-endian integer; ECDSA_SIG_set0 takes ownership of
     both, so ECDSA_SIG_free releases them. */
  ECDSA_SIG_set0(esig, BN_bin2bn(sig, 32, NULL), BN_bin2bn(sig + 32, 32, NULL));
  /* OpenSSL's ECDSA verification takes the DER SEQUENCE of r and s, not the raw 64-byte form,
     hence the re-encoding. */
  der_len = i2d_ECDSA_SIG(esig, &der);
  if (der_len <= 0) goto done;
  /* The digest-verify call hashes msg with SHA-256 itself, so the raw message is passed rather
     than its hash. */
  ok = EVP_DigestVerifyInit_ex(md, NULL, "SHA256", NULL, NULL, pkey, NULL) == 1 &&
       EVP_DigestVerify(md, der, (size_t)der_len, msg, msg_len) == 1;
done:
  OPENSSL_free(der);
  ECDSA_SIG_free(esig);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

/* Prints the platform signer's storage descriptor, public key and algorithm, signs a fixed message
   and returns 1 only if OpenSSL alone accepts the signature. */
static int demo_platform_signer(KavroVerifyHandle *h) {
  const char *message = "hello from the agent";
  uint8_t *sig = NULL, *pub = NULL, *alg = NULL, *desc = NULL;
  size_t sig_len = 0, pub_len = 0, alg_len = 0, desc_len = 0;
  int ok = 0;

  printf("\n== Platform signer ==\n");
  if (kavro_verify_signer_storage_descriptor(h, &desc, &desc_len) != KAVRO_VERIFY_SUCCESS) goto done;
  printf("storage descriptor: %.*s\n", (int)desc_len, (const char *)desc);
  if (kavro_verify_get_public_key(h, &pub, &pub_len, &alg, &alg_len) != KAVRO_VERIFY_SUCCESS) goto done;
  printf("algorithm: %.*s\n", (int)alg_len, (const char *)alg);
  print_hex("public key: ", pub, pub_len);
  if (kavro_verify_sign(h, (const uint8_t *)message, strlen(message), &sig, &sig_len) != KAVRO_VERIFY_SUCCESS)
    goto done;
  print_hex("signature:  ", sig, sig_len);
  /* The check assumes a P-256 key and an r || s signature; the printed algorithm name is not
     inspected. */
  ok = openssl_verify_p256(pub, pub_len, (const uint8_t *)message, strlen(message), sig, sig_len);
  printf("OpenSSL verifies the signature: %s\n", ok ? "yes" : "NO");
/* All four buffers are released here on every path; those never filled are still NULL. */
done:
  kavro_verify_free(sig);
  kavro_verify_free(pub);
  kavro_verify_free(alg);
  kavro_verify_free(desc);
  return ok;
}

/* Verifies a 64-byte Ed25519 signature over msg under a 32-byte public key, with OpenSSL only. */
static int openssl_verify_ed25519(const uint8_t *pub, size_t pub_len, const uint8_t *msg, size_t msg_len,
                                  const uint8_t *sig, size_t sig_len) {
  int ok = 0;
  EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, NULL, pub, pub_len);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  /* Ed25519 takes no separate digest, so the init gets a NULL digest and the one-shot
     EVP_DigestVerify checks the whole message. */
  if (pkey && md && EVP_DigestVerifyInit(md, NULL, NULL, NULL, pkey) == 1)
    ok = EVP_DigestVerify(md, sig, sig_len, msg, msg_len) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

/* Reuses the stored agent key when one exists, otherwise generates one, then signs a message with
   it and checks the signature with OpenSSL alone. */
static int demo_agent_key(KavroVerifyHandle *h) {
  const char *message = "agent identity check";
  uint8_t *pub = NULL, *sig = NULL, *diag = NULL;
  size_t pub_len = 0, sig_len = 0, diag_len = 0;
  int ok = 0;

  printf("\n== Agent identity key (Ed25519) ==\n");
  /* The result is treated as three-way: negative aborts the step, 1 means a stored key exists, and
     any other value leads to generating one. */
  int32_t has = kavro_verify_has_key(h);
  if (has < 0) goto done;
  if (has == 1) {
    printf("loaded the stored agent key\n");
  } else {
    if (kavro_verify_generate_key(h) != KAVRO_VERIFY_SUCCESS) goto done;
    printf("generated a new agent key\n");
  }
  if (kavro_verify_get_diagnostics(h, &diag, &diag_len) != KAVRO_VERIFY_SUCCESS) goto done;
  printf("%.*s\n", (int)diag_len, (const char *)diag);
  if (kavro_verify_get_ed25519_public_key(h, &pub, &pub_len) != KAVRO_VERIFY_SUCCESS) goto done;
  print_hex("public key: ", pub, pub_len);
  if (kavro_verify_sign_ed25519(h, (const uint8_t *)message, strlen(message), &sig, &sig_len) != KAVRO_VERIFY_SUCCESS)
    goto done;
  print_hex("signature:  ", sig, sig_len);
  ok = openssl_verify_ed25519(pub, pub_len, (const uint8_t *)message, strlen(message), sig, sig_len);
  printf("OpenSSL verifies the signature: %s\n", ok ? "yes" : "NO");
done:
  kavro_verify_free(sig);
  kavro_verify_free(pub);
  kavro_verify_free(diag);
  return ok;
}

/* Lowercase hex SHA-256 of a file's content, computed with OpenSSL only. */
static int file_sha256_hex(const char *path, char out[65]) {
  unsigned char digest[32], buf[4096];
  unsigned int len = 0;
  size_t n;
  FILE *f = fopen(path, "rb");
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  /* ok gates every later step, so a missing file or failed context skips hashing and returns 0
     without touching out. */
  int ok = f && md && EVP_DigestInit_ex(md, EVP_sha256(), NULL) == 1;
  while (ok && (n = fread(buf, 1, sizeof buf, f)) > 0) ok = EVP_DigestUpdate(md, buf, n) == 1;
  ok = ok && EVP_DigestFinal_ex(md, digest, &len) == 1;
  /* Each sprintf writes two hex digits plus a terminator, so after 32 bytes out holds 64 digits
     and a NUL, which is why out needs 65 chars. */
  for (unsigned i = 0; ok && i < 32; i++) sprintf(out + 2 * i, "%02x", digest[i]);
  /* f and md may be NULL on the failure path; EVP_MD_CTX_free accepts NULL, fclose does not, hence
     the guard. */
  if (f) fclose(f);
  EVP_MD_CTX_free(md);
  return ok;
}

/* Writes text without its terminator; returns 1 only if both the write and the close succeed,
   since buffered write errors can surface at fclose. */
static int write_text_file(const char *path, const char *text) {
  FILE *f = fopen(path, "wb");
  if (!f) return 0;
  int ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok;
}

/* Builds the manifest of the listed files (relative paths in ascending byte order): their
 * digests, and the manifest hash over those digests concatenated in the same order. */
static int build_manifest(const char *root, const char *const *paths, size_t count, char *json, size_t cap) {
  /* concatenated holds at most eight 64-digit digests plus a NUL, which is why the loop below
     stops after eight files. */
  char concatenated[65 * 8] = "", digest[65], full[512], hash[65];
  size_t used = (size_t)snprintf(json, cap, "{\"version\":\"1.0.0\",\"generated_at\":\"demo\",\"files\":{");
  /* Files beyond the eighth are left out of both the JSON and the manifest hash. */
  for (size_t i = 0; i < count && i < 8; i++) {
    snprintf(full, sizeof full, "%s/%s", root, paths[i]);
    if (!file_sha256_hex(full, digest)) return 0;
    /* Digests are joined with no separator; with the demo's three files the hashed input is 192
       hex characters. */
    strcat(concatenated, digest);
    /* Each entry maps the relative path to its bare hex digest; a comma precedes every entry but
       the first. */
    used += (size_t)snprintf(json + used, cap - used, "%s\"%s\":\"%s\"", i ? "," : "", paths[i], digest);
  }
  unsigned char md[32];
  unsigned int len = 0;
  if (EVP_Digest(concatenated, strlen(concatenated), md, &len, EVP_sha256(), NULL) != 1) return 0;
  for (unsigned i = 0; i < 32; i++) sprintf(hash + 2 * i, "%02x", md[i]);
  used += (size_t)snprintf(json + used, cap - used, "},\"manifest_hash\":\"sha256:%s\"}", hash);
  /* snprintf reports the length it wanted, so a total below cap shows the JSON was not cut short. */
  return used < cap;
}

/* Checks the tree at root against the manifest and returns 1 when expect occurs anywhere in the
   result text. */
static int run_check(KavroVerifyHandle *h, const char *manifest, const char *root, const char *expect) {
  uint8_t *out = NULL;
  size_t out_len = 0;
  if (kavro_verify_check_agent_integrity(h, (const uint8_t *)manifest, strlen(manifest), root, 0, &out, &out_len) !=
      KAVRO_VERIFY_SUCCESS)
    return 0;
  printf("result: %.*s\n", (int)out_len, (const char *)out);
  /* The result carries no terminator: search it by length. */
  int ok = 0;
  /* Tries expect at every offset of the result; with the 22-byte "integrity_valid":true pattern
     and a 100-byte result, offsets 0 to 78 are compared. */
  for (size_t i = 0; !ok && i + strlen(expect) <= out_len; i++) ok = memcmp(out + i, expect, strlen(expect)) == 0;
  kavro_verify_free(out);
  return ok;
}

/* Builds a three-file tree, records its manifest, expects a pass on the untouched tree and a
   per-file failure after fetch.py is rewritten. */
static int demo_agent_integrity(KavroVerifyHandle *h) {
  static const char *const files[] = {"README.md", "agent/main.py", "agent/tools/fetch.py"};
  char manifest[2048];
  printf("\n== Agent file integrity ==\n");
  /* mkdir fails on an existing directory, so running the demo twice in the same working directory
     makes this step return 0. */
  if (mkdir("agent-root", 0755) != 0 || mkdir("agent-root/agent", 0755) != 0 ||
      mkdir("agent-root/agent/tools", 0755) != 0)
    return 0;
  if (!write_text_file("agent-root/README.md", "An example agent.\n") ||
      !write_text_file("agent-root/agent/main.py", "from agent.tools import fetch\nfetch.run()\n") ||
      !write_text_file("agent-root/agent/tools/fetch.py", "def run():\n    return 'ok'\n"))
    return 0;
  /* The paths array is already in ascending byte order, as the manifest builder expects. */
  if (!build_manifest("agent-root", files, 3, manifest, sizeof manifest)) return 0;
  printf("manifest: %s\n", manifest);
  printf("checking the untouched tree\n");
  if (!run_check(h, manifest, "agent-root", "\"integrity_valid\":true")) return 0;
  printf("changing agent/tools/fetch.py and checking again\n");
  if (!write_text_file("agent-root/agent/tools/fetch.py", "def run():\n    return 'tampered'\n")) return 0;
  return run_check(h, manifest, "agent-root", "\"agent/tools/fetch.py\":\"failed\"");
}

/* Saves a binary manifest and a build record into the signed manifest cache, then loads it back,
   which checks it against the agent key. */
static int demo_manifest_cache(KavroVerifyHandle *h) {
  static const char binary[] =
      "{\"version\":\"3.7.0\",\"binaries\":{\"x86_64-unknown-linux-gnu\":\"sha256:00ff\","
      "\"aarch64-unknown-linux-gnu\":\"sha256:ff00\"},\"generated_at\":\"demo\"}";
  static const char build[] =
      "{\"build_id\":\"demo-1\",\"version\":\"1.0.0\",\"build_hash\":\"bh\",\"file_manifest_hash\":\"fmh\","
      "\"file_manifest_count\":1,\"file_manifest_json\":{\"agent/main.py\":\"00\"}}";
  uint8_t *out = NULL;
  size_t out_len = 0;
  int ok = 0;
  printf("\n== Signed manifest cache ==\n");
  /* The cache is signed with the agent key, so one is generated whenever has_key does not report a
     stored key, including when it reports an error. */
  if (kavro_verify_has_key(h) != 1 && kavro_verify_generate_key(h) != KAVRO_VERIFY_SUCCESS) return 0;
  if (kavro_verify_save_manifest_cache(h, (const uint8_t *)binary, strlen(binary), NULL, 0, (const uint8_t *)build,
                                       strlen(build)) != KAVRO_VERIFY_SUCCESS)
    return 0;
  printf("saved; cache file exists: %s\n", kavro_verify_manifest_cache_exists() ? "yes" : "no");
  if (kavro_verify_load_manifest_cache(h, &out, &out_len) != KAVRO_VERIFY_SUCCESS) return 0;
  printf("loaded and verified with the agent key: %.*s\n", (int)out_len, (const char *)out);
  ok = kavro_verify_manifest_cache_exists();
  kavro_verify_free(out);
  return ok;
}

/* ---- Audit trail ---------------------------------------------------------------------------
 * An agent appends events to its audit_log table; each entry's hash is the SHA-256 of its
 * canonical JSON (the seven chained fields, keys sorted, no blanks) and links to the previous
 * entry's hash. The demo's texts need no JSON escaping, so snprintf builds the canonical form.
 */
#define AUDIT_ENTRIES 4

/* Fixed-size text fields: previous and hash hold 64 hex digits plus NUL, signature holds the 128
   hex digits of a 64-byte Ed25519 signature plus NUL. */
struct demo_entry {
  char event_id[16], timestamp[32], type[16], payload[64];
  unsigned long long seq;
  char previous[65], hash[65], signature[129];
};

/* out must hold 2n + 1 chars; the last sprintf already ends it with NUL, and the explicit write
   covers n == 0. */
static void hex_encode(const uint8_t *in, size_t n, char *out) {
  for (size_t i = 0; i < n; i++) sprintf(out + 2 * i, "%02x", in[i]);
  out[2 * n] = '\0';
}

/* The JSON text with quotation marks escaped, as the canonical form stores the payload. */
static void escape_quotes(const char *in, char *out) {
  /* Only quotation marks get a backslash; at worst every char is a quote, so out needs twice the
     input length plus one, for example 127 bytes for a 63-char payload. */
  for (; *in; in++) {
    if (*in == '"') *out++ = '\\';
    *out++ = *in;
  }
  *out = '\0';
}

/* Fills e->hash with the hex SHA-256 of the entry's canonical form and e->signature with its
   signature; e->previous must already be set because it is part of the hashed text. */
static int hash_and_sign(struct demo_entry *e, EVP_PKEY *key) {
  char canonical[2048], payload[128];
  uint8_t digest[32], sig[64];
  size_t sig_len = sizeof sig;
  escape_quotes(e->payload, payload);
  /* The format lists the seven keys in sorted order with no spaces; changing the order, spacing or
     fixed originator changes this hash and every later one in the chain. */
  int n = snprintf(canonical, sizeof canonical,
           "{\"event_id\":\"%s\",\"event_payload\":\"%s\",\"event_timestamp\":\"%s\",\"event_type\":\"%s\","
           "\"originator_id\":\"demo-agent\",\"previous_hash\":\"%s\",\"sequence_number\":%llu}",
           e->event_id, payload, e->timestamp, e->type, e->previous, e->seq);
  if (n < 0 || (size_t)n >= sizeof canonical) return 0;
  if (EVP_Digest(canonical, strlen(canonical), digest, NULL, EVP_sha256(), NULL) != 1) return 0;
  hex_encode(digest, 32, e->hash);
  /* The agent signs the 32 hash bytes with its Ed25519 key. */
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  /* Ed25519 signs through the one-shot EVP_DigestSign with a NULL digest; the signed message is
     the 32 raw digest bytes, not their hex text. */
  int ok = md && EVP_DigestSignInit(md, NULL, NULL, NULL, key) == 1 &&
           EVP_DigestSign(md, sig, &sig_len, digest, sizeof digest) == 1;
  EVP_MD_CTX_free(md);
  if (ok) hex_encode(sig, sig_len, e->signature);
  return ok;
}

/* Creates the audit_log table and a JSON Lines mirror, then hashes, signs, inserts and mirrors the
   entries in sequence order; returns 1 only when all of them are written. */
static int write_audit_files(const char *db_path, const char *jsonl_path, const char *key_id, EVP_PKEY *key) {
  /* Entry i gets types[i] and payloads[i]; the payment sits at index 2, which is sequence number
     3, the row demo_audit_trail later edits. */
  static const char *types[AUDIT_ENTRIES] = {"session_start", "tool_call", "payment", "session_end"};
  static const char *payloads[AUDIT_ENTRIES] = {"{\"user\":\"alice\"}", "{\"tool\":\"search\"}",
                                                "{\"amount\":25}", "{}"};
  struct demo_entry e[AUDIT_ENTRIES];
  sqlite3 *db = NULL;
  sqlite3_stmt *st = NULL;
  FILE *mirror = NULL;
  int ok = 0;
  /* A failure in opening, creating the table, preparing the insert or opening the mirror jumps to
     done with ok still 0; CREATE TABLE assumes a new database file. */
  if (sqlite3_open(db_path, &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "CREATE TABLE audit_log (id INTEGER PRIMARY KEY, event_id TEXT NOT NULL, event_timestamp TEXT "
                   "NOT NULL, event_type TEXT NOT NULL, originator_id TEXT NOT NULL, event_payload TEXT, "
                   "sequence_number INTEGER NOT NULL, previous_hash TEXT NOT NULL, entry_hash TEXT NOT NULL, "
                   "signature TEXT, signing_key_id TEXT)",
                   NULL, NULL, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "INSERT INTO audit_log (event_id, event_timestamp, event_type, originator_id, event_payload,"
                         " sequence_number, previous_hash, entry_hash, signature, signing_key_id)"
                         " VALUES (?, ?, ?, 'demo-agent', ?, ?, ?, ?, ?, ?)",
                         -1, &st, NULL) != SQLITE_OK ||
      !(mirror = fopen(jsonl_path, "w")))
    goto done;
  for (int i = 0; i < AUDIT_ENTRIES; i++) {
    snprintf(e[i].event_id, sizeof e[i].event_id, "evt-%d", i + 1);
    /* The index fills the single seconds digit, giving seconds 0 to 3 for the four entries. */
    snprintf(e[i].timestamp, sizeof e[i].timestamp, "2025-03-01T12:00:0%dZ", i);
    snprintf(e[i].type, sizeof e[i].type, "%s", types[i]);
    snprintf(e[i].payload, sizeof e[i].payload, "%s", payloads[i]);
    e[i].seq = (unsigned long long)i + 1;
    /* The first entry links to the literal "genesis"; each later one copies the hash computed for
       the entry before it, so entries must be hashed in order. */
    snprintf(e[i].previous, sizeof e[i].previous, "%s", i == 0 ? "genesis" : e[i - 1].hash);
    if (!hash_and_sign(&e[i], key)) goto done;
    const char *texts[] = {e[i].event_id, e[i].timestamp, e[i].type, e[i].payload};
    /* SQLITE_STATIC binds without copying, which holds because e[i] and key_id outlive
       sqlite3_step; the originator is a literal in the SQL, leaving nine placeholders. */
    for (int c = 0; c < 4; c++) sqlite3_bind_text(st, c + 1, texts[c], -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, (sqlite3_int64)e[i].seq);
    sqlite3_bind_text(st, 6, e[i].previous, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, e[i].hash, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 8, e[i].signature, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 9, key_id, -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) goto done;
    /* Reset lets the same statement run for the next entry; every parameter is rebound before the
       next step. */
    sqlite3_reset(st);
    char payload[128];
    escape_quotes(e[i].payload, payload);
    /* The mirror uses its own key names (timestamp, payload, hash) and order, unlike the canonical
       form that was hashed. */
    fprintf(mirror,
            "{\"event_id\":\"%s\",\"timestamp\":\"%s\",\"event_type\":\"%s\",\"originator_id\":\"demo-agent\","
            "\"payload\":\"%s\",\"sequence_number\":%llu,\"previous_hash\":\"%s\",\"hash\":\"%s\","
            "\"signature\":\"%s\",\"signing_key_id\":\"%s\"}\n",
            e[i].event_id, e[i].timestamp, e[i].type, payload, e[i].seq, e[i].previous, e[i].hash, e[i].signature,
            key_id);
  }
  ok = 1;
done:
  /* The SQLite message is printed only when a connection exists; failures in hashing or in opening
     the mirror also reach here and print the connection's last message. */
  if (!ok && db) fprintf(stderr, "audit demo: %s\n", sqlite3_errmsg(db));
  if (mirror) fclose(mirror);
  /* sqlite3_finalize and sqlite3_close both accept NULL, so the early failure paths need no guards
     here. */
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

/* Runs the verification and prints the result JSON; returns its "valid" flag, or -1. */
static int verify_trail(KavroVerifyHandle *h, const char *db_path, const char *jsonl_path, const char *key_id) {
  uint8_t *json = NULL;
  size_t len = 0;
  if (kavro_verify_audit_trail(h, db_path, jsonl_path, key_id, &json, &len) != KAVRO_VERIFY_SUCCESS) return -1;
  printf("%.*s\n", (int)len, (const char *)json);
  /* Only a result that begins with the 13 bytes {"valid":true counts as valid; a valid flag placed
     later in the object reads as 0. */
  const int valid = len >= 13 && memcmp(json, "{\"valid\":true", 13) == 0;
  kavro_verify_free(json);
  return valid;
}

/* Writes a signed four-entry trail with a fixed Ed25519 key, expects it to verify, edits one
   database payload and expects verification to report it invalid. */
static int demo_audit_trail(KavroVerifyHandle *h) {
  /* The RFC 8032 section 7.1 TEST 1 key stands in for the agent's audit key. */
  static const uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  /* mkdtemp replaces the six X characters in place, giving a fresh directory, so the database and
     mirror never exist beforehand. */
  char dir[] = "/tmp/kavro-audit-demo-XXXXXX", db_path[96], jsonl_path[96], key_id[65];
  uint8_t pub[32];
  size_t pub_len = sizeof pub;
  int ok = 0;
  EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, NULL, seed, sizeof seed);

  printf("\n== Audit trail ==\n");
  if (!key || EVP_PKEY_get_raw_public_key(key, pub, &pub_len) != 1 || !mkdtemp(dir)) goto done;
  /* The key id is the hex public key: 32 bytes give 64 digits, filling key_id together with its
     NUL. */
  hex_encode(pub, pub_len, key_id);
  snprintf(db_path, sizeof db_path, "%s/audit.db", dir);
  snprintf(jsonl_path, sizeof jsonl_path, "%s/audit.jsonl", dir);
  /* Failures after mkdtemp go to cleanup so the directory is removed; earlier ones skip to done
     because no paths exist yet. */
  if (!write_audit_files(db_path, jsonl_path, key_id, key)) goto cleanup;
  printf("wrote %d signed entries to %s and its mirror\n", AUDIT_ENTRIES, db_path);

  printf("verifying database and mirror:\n");
  const int intact = verify_trail(h, db_path, jsonl_path, key_id);

  /* Someone edits the payment in the database afterwards. */
  sqlite3 *db = NULL;
  /* Only the payload column changes; the row's stored hash and signature and the mirror keep the
     original amount. */
  int tampered_ok = sqlite3_open(db_path, &db) == SQLITE_OK &&
                    sqlite3_exec(db, "UPDATE audit_log SET event_payload = '{\"amount\":25000}' "
                                     "WHERE sequence_number = 3", NULL, NULL, NULL) == SQLITE_OK;
  sqlite3_close(db);
  printf("after changing the amount of entry 3 in the database:\n");
  /* A failed edit yields -1, which the check below does not count as a rejection. */
  const int tampered = tampered_ok ? verify_trail(h, db_path, jsonl_path, key_id) : -1;
  /* The step passes only when the intact trail verifies (1) and the edited one is reported invalid
     (0); an error (-1) in either fails it. */
  ok = intact == 1 && tampered == 0;
  printf("intact trail verified: %s; tampered trail rejected: %s\n", intact == 1 ? "yes" : "NO",
         tampered == 0 ? "yes" : "NO");
cleanup:
  unlink(db_path);
  unlink(jsonl_path);
  rmdir(dir);
done:
  EVP_PKEY_free(key);
  return ok;
}

/* Verifies r || s over a 32-byte hash under a 65-byte uncompressed secp256k1 key, with OpenSSL only. */
static int openssl_verify_secp256k1(const uint8_t *pub, size_t pub_len, const uint8_t *hash, const uint8_t *sig) {
  int ok = 0;
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM *params = NULL;
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(NULL, "EC", NULL);
  EVP_PKEY_CTX *vctx = NULL;
  EVP_PKEY *pkey = NULL;
  ECDSA_SIG *esig = ECDSA_SIG_new();
  unsigned char *der = NULL;
  int der_len = 0;
  if (!bld || !pctx || !esig) goto done;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
  params = OSSL_PARAM_BLD_to_param(bld);
  if (!params || EVP_PKEY_fromdata_init(pctx) != 1 ||
      EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
    goto done;
  ECDSA_SIG_set0(esig, BN_bin2bn(sig, 32, NULL), BN_bin2bn(sig + 32, 32, NULL));
  der_len = i2d_ECDSA_SIG(esig, &der);
  /* EVP_PKEY_verify checks the given 32 bytes as the digest without hashing again, unlike the
     P-256 check, because the wallet signs the hash it is handed. */
  vctx = EVP_PKEY_CTX_new(pkey, NULL);
  ok = der_len > 0 && vctx && EVP_PKEY_verify_init(vctx) == 1 &&
       EVP_PKEY_verify(vctx, der, (size_t)der_len, hash, 32) == 1;
done:
  OPENSSL_free(der);
  ECDSA_SIG_free(esig);
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

/* Derives the wallet key from the handle, prints its checksummed address, signs a 32-byte hash and
   passes only if the signature both recovers to the wallet address and verifies under OpenSSL. */
static int demo_wallet(KavroVerifyHandle *h) {
  const char *message = "pay 1 unit to the registry";
  uint8_t hash[32];
  uint8_t *pub = NULL, *text = NULL, *address = NULL, *sig = NULL, *recovered = NULL;
  size_t pub_len = 0, text_len = 0, address_len = 0, sig_len = 0, recovered_len = 0;
  int ok = 0;

  printf("\n== EVM wallet (secp256k1) ==\n");
  if (kavro_verify_derive_secp256k1_pubkey(h, &pub, &pub_len) != KAVRO_VERIFY_SUCCESS) goto done;
  if (kavro_verify_get_evm_address_checksummed(pub, pub_len, &text, &text_len) != KAVRO_VERIFY_SUCCESS) goto done;
  printf("wallet address: %s\n", (const char *)text); /* the text carries its NUL */
  if (kavro_verify_get_evm_address(pub, pub_len, &address, &address_len) != KAVRO_VERIFY_SUCCESS) goto done;

  /* Any 32-byte hash the host computed; SHA-256 keeps the demo to OpenSSL alone. */
  if (EVP_Digest(message, strlen(message), hash, NULL, EVP_sha256(), NULL) != 1) goto done;
  print_hex("hash:       ", hash, sizeof hash);
  if (kavro_verify_sign_evm_transaction(h, hash, sizeof hash, 1, &sig, &sig_len) != KAVRO_VERIFY_SUCCESS) goto done;
  print_hex("signature:  ", sig, sig_len);
  /* Recovery needs only the hash and signature, no key, so matching the wallet address ties the
     signature to this wallet. */
  if (kavro_verify_recover_evm_address(hash, sizeof hash, sig, sig_len, &recovered, &recovered_len) !=
      KAVRO_VERIFY_SUCCESS)
    goto done;
  print_hex("recovered:  0x", recovered, recovered_len);
  /* Lengths are compared first so memcmp never reads past the shorter buffer. */
  ok = recovered_len == address_len && memcmp(recovered, address, address_len) == 0;
  printf("the signature recovers to the wallet address: %s\n", ok ? "yes" : "NO");
  /* The OpenSSL check sits left of && so it runs even when recovery did not match; the step needs
     both. */
  ok = openssl_verify_secp256k1(pub, pub_len, hash, sig) && ok;
  printf("OpenSSL verifies the signature: %s\n", ok ? "yes" : "NO");
done:
  kavro_verify_free(recovered);
  kavro_verify_free(sig);
  kavro_verify_free(address);
  kavro_verify_free(text);
  kavro_verify_free(pub);
  return ok;
}

/* ---- tree verification against a local registry ---- */

/* A registry that answers every request with one build record, for at most `max_requests`
 * connections and never waiting more than 10 s for one. */
struct local_registry {
  int listener;
  int port;
  int max_requests;
  /* Response body sent to every request; it is borrowed, so it must outlive the server thread. */
  const char *body;
  /* First line of the most recent request, written by the server thread and printed by the caller. */
  char last_request_line[256];
};

/* Accepts one connection at a time, reads the request head, records its first line, answers with
   the fixed body and closes; stops after max_requests connections or when none arrives within 10
   s. */
static void *serve_registry(void *arg) {
  struct local_registry *r = arg;
  for (int served = 0; served < r->max_requests; served++) {
    struct pollfd p = {r->listener, POLLIN, 0};
    /* A timeout returns 0 and an error -1; either ends the loop, so the thread never waits without
       bound. */
    if (poll(&p, 1, 10000) != 1) break;
    int c = accept(r->listener, NULL, NULL);
    if (c < 0) break;
    struct timeval tv = {10, 0};
    /* Bounds each recv at 10 s so a client that never finishes its headers cannot stall the
       thread. */
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char req[8192];
    size_t got = 0;
    /* One byte is always kept for the terminator so strstr reads a proper C string; reading stops
       at the blank line ending the headers, and any request body is ignored. */
    while (got < sizeof req - 1) {
      ssize_t n = recv(c, req + got, sizeof req - 1 - got, 0);
      if (n <= 0) break;
      got += (size_t)n;
      req[got] = 0;
      if (strstr(req, "\r\n\r\n")) break;
    }
    req[got] = 0;
    size_t line = strcspn(req, "\r\n");
    /* Only the text up to the first CR or LF is kept, cut to 255 characters. */
    snprintf(r->last_request_line, sizeof r->last_request_line, "%.*s", (int)line, req);
    char head[256];
    int hn = snprintf(head, sizeof head,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                      "Connection: close\r\n\r\n",
                      strlen(r->body));
    /* The body goes out only if the whole header was sent; MSG_NOSIGNAL turns a closed peer into
       an error return instead of SIGPIPE. */
    if (send(c, head, (size_t)hn, MSG_NOSIGNAL) == hn) send(c, r->body, strlen(r->body), MSG_NOSIGNAL);
    close(c);
  }
  return NULL;
}

static int start_registry(struct local_registry *r) {
  struct sockaddr_in a;
  socklen_t alen = sizeof a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  r->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listener < 0 || bind(r->listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(r->listener, 4) != 0 ||
      getsockname(r->listener, (struct sockaddr *)&a, &alen) != 0)
    return 0;
  r->port = ntohs(a.sin_port);
  return 1;
}

/* Runs the tree verification against url and returns 1 when expect appears in the NUL-terminated
   result, which is released with kavro_verify_free_string. */
static int run_tree_verify(const char *request, const char *url, const char *expect) {
  char *out = NULL;
  if (kavro_verify_tree(request, url, &out) != KAVRO_VERIFY_SUCCESS) return 0;
  printf("result: %s\n", out);
  int ok = strstr(out, expect) != NULL;
  kavro_verify_free_string(out);
  return ok;
}

/* Builds a three-file tree, serves its build record from a local registry thread, expects a
   registry match, then changes one file and expects a mismatch entry naming it. */
static int demo_tree_verify(void) {
  static const char *const files[] = {"README.md", "app/main.py", "app/util.py"};
  char digests[3][65], total_input[1024] = "", record[4096], request[512], url[64], cwd[256];
  printf("\n== Tree verification against a registered build ==\n");
  if (mkdir("tree-root", 0755) != 0 || mkdir("tree-root/app", 0755) != 0 ||
      !write_text_file("tree-root/README.md", "An example build.\n") ||
      !write_text_file("tree-root/app/main.py", "import util\nutil.run()\n") ||
      !write_text_file("tree-root/app/util.py", "def run():\n    return 1\n"))
    return 0;
  /* What the registry holds: each file as "sha256:<hex>", and the total hash over
   * "path:digest\n" lines in path order. */
  int used = snprintf(record, sizeof record,
                      "{\"build_id\":\"demo-1\",\"version\":\"1.0.0\",\"build_hash\":\"demo\","
                      "\"file_manifest_count\":3,\"file_manifest_json\":{\"version\":\"1.0.0\",\"files\":{");
  for (int i = 0; i < 3; i++) {
    char full[256];
    snprintf(full, sizeof full, "tree-root/%s", files[i]);
    if (!file_sha256_hex(full, digests[i])) return 0;
    used += snprintf(record + used, sizeof record - (size_t)used, "%s\"%s\":\"sha256:%s\"", i ? "," : "", files[i],
                     digests[i]);
    /* Each line is the path, a colon and the prefixed digest, for example README.md:sha256:
       followed by 64 hex digits and a newline, in listed path order. */
    snprintf(total_input + strlen(total_input), sizeof total_input - strlen(total_input), "%s:sha256:%s\n", files[i],
             digests[i]);
  }
  unsigned char md[32];
  unsigned int len = 0;
  char total[65];
  if (EVP_Digest(total_input, strlen(total_input), md, &len, EVP_sha256(), NULL) != 1) return 0;
  for (unsigned i = 0; i < 32; i++) sprintf(total + 2 * i, "%02x", md[i]);
  /* Closes the files and file_manifest_json objects, then adds the total hash with its sha256:
     prefix. */
  snprintf(record + used, sizeof record - (size_t)used, "}},\"file_manifest_hash\":\"sha256:%s\"}", total);

  /* max_requests is 2, one for each verification below; record must stay alive until the thread is
     joined. */
  struct local_registry reg = {-1, 0, 2, record, ""};
  pthread_t server;
  if (!start_registry(&reg) || pthread_create(&server, NULL, serve_registry, &reg) != 0) return 0;
  /* The registry is on loopback: no proxy in between. */
  setenv("NO_PROXY", "127.0.0.1", 1);
  setenv("no_proxy", "127.0.0.1", 1);
  snprintf(url, sizeof url, "http://127.0.0.1:%d", reg.port);
  /* The request needs an absolute root, built from the working directory where the tree was
     written. */
  if (!getcwd(cwd, sizeof cwd)) return 0;
  snprintf(request, sizeof request,
           "{\"root\":\"%s/tree-root\",\"project\":\"demo-agent\",\"binary_version\":\"1.0.0\"}", cwd);
  printf("registry at %s holds build 1.0.0 with total hash sha256:%s\n", url, total);
  printf("verifying the untouched tree\n");
  int ok = run_tree_verify(request, url, "\"registry_match\":true");
  printf("the registry was asked: %s\n", reg.last_request_line);
  printf("changing app/util.py and verifying again\n");
  /* The file is changed and rechecked only if the first verification passed. */
  ok = ok && write_text_file("tree-root/app/util.py", "def run():\n    return 2\n") &&
       run_tree_verify(request, url, "{\"path\":\"app/util.py\",\"kind\":\"mismatch\"");
  /* The join waits for the server loop, which ends after two connections or after 10 s without
     one; the listener is closed only once the thread is done with it. */
  shutdown(reg.listener, SHUT_RDWR);
  pthread_join(server, NULL);
  close(reg.listener);
  return ok;
}

int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  printf("kavro_verify version %s\n", kavro_verify_version());
  /* Installed before the handle exists, so lines logged during kavro_verify_init are counted too. */
  kavro_verify_set_log_callback(on_log);
  KavroVerifyHandle *h = kavro_verify_init();
  if (!h) {
    fprintf(stderr, "kavro_verify_init failed\n");
    return 1;
  }
  /* Each later step sits left of && so it runs even after an earlier failure; ok ends as 1 only if
     all seven steps succeed. */
  int ok = demo_platform_signer(h);
  ok = demo_agent_key(h) && ok;
  ok = demo_agent_integrity(h) && ok;
  ok = demo_manifest_cache(h) && ok;
  ok = demo_audit_trail(h) && ok;
  ok = demo_wallet(h) && ok; /* the wallet seed is kept beside the agent key made above */
  ok = demo_tree_verify() && ok; /* needs no handle */
  kavro_verify_destroy(h);
  /* Printed after the handle is destroyed, so lines logged during teardown are included. */
  printf("\nthe log callback received %d lines\n", g_callback_lines);
  printf("%s\n", ok ? "demo finished: all steps succeeded" : "demo FAILED");
  return ok ? 0 : 1;
}
