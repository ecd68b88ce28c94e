/*
 * A small host program: loads libkavro_verify_ffi, installs a log callback, creates a handle,
 * signs with the platform signer and with the agent's Ed25519 identity key, and checks both
 * signatures independently with OpenSSL.
 */
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavro_verify.h"

static int g_callback_lines = 0;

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
  int ok = 0;
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM *params = NULL;
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(NULL, "EC", NULL);
  EVP_PKEY *pkey = NULL;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  ECDSA_SIG *esig = ECDSA_SIG_new();
  unsigned char *der = NULL;
  int der_len = 0;
  if (!bld || !pctx || !md || !esig || sig_len != 64) goto done;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
  params = OSSL_PARAM_BLD_to_param(bld);
  if (!params || EVP_PKEY_fromdata_init(pctx) != 1 ||
      EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
    goto done;
  ECDSA_SIG_set0(esig, BN_bin2bn(sig, 32, NULL), BN_bin2bn(sig + 32, 32, NULL));
  der_len = i2d_ECDSA_SIG(esig, &der);
  if (der_len <= 0) goto done;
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
  ok = openssl_verify_p256(pub, pub_len, (const uint8_t *)message, strlen(message), sig, sig_len);
  printf("OpenSSL verifies the signature: %s\n", ok ? "yes" : "NO");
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
  if (pkey && md && EVP_DigestVerifyInit(md, NULL, NULL, NULL, pkey) == 1)
    ok = EVP_DigestVerify(md, sig, sig_len, msg, msg_len) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

static int demo_agent_key(KavroVerifyHandle *h) {
  const char *message = "agent identity check";
  uint8_t *pub = NULL, *sig = NULL, *diag = NULL;
  size_t pub_len = 0, sig_len = 0, diag_len = 0;
  int ok = 0;

  printf("\n== Agent identity key (Ed25519) ==\n");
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

int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  printf("kavro_verify version %s\n", kavro_verify_version());
  kavro_verify_set_log_callback(on_log);
  KavroVerifyHandle *h = kavro_verify_init();
  if (!h) {
    fprintf(stderr, "kavro_verify_init failed\n");
    return 1;
  }
  int ok = demo_platform_signer(h);
  ok = demo_agent_key(h) && ok;
  kavro_verify_destroy(h);
  printf("\nthe log callback received %d lines\n", g_callback_lines);
  printf("%s\n", ok ? "demo finished: all steps succeeded" : "demo FAILED");
  return ok ? 0 : 1;
}
