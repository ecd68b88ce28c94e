// kavro_verify_sign through the C boundary against the same signing called directly, and
// against OpenSSL's own (randomised) P-256 signing. The goals: the boundary adds at most 20%,
// and the platform signer's deterministic signing (BM_PlatformSignerSign) takes at most 1.1
// times as long as OpenSSL's EVP_DigestSign (BM_OpenSslSignRandomNonce) in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kavro/common/hex.hpp"
#include "kavro/crypto/p256.hpp"
#include "kavro/keyring/software_signer.hpp"
#include "kavro_verify.h"

namespace {

// Times one P-256 signature over the same 256-byte message in four ways: through the C handle, by
// calling the deterministic signing function with a fixed key, through a software signer opened in
// a temporary directory, and with an OpenSSL EVP key. Each benchmark sets up its key or handle
// once, outside the timed loop.
const std::string kMessage(256, 'm');

void BM_SignThroughCBoundary(benchmark::State& state) {
  // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/kavro-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  ::setenv("KAVRO_DATA_DIR", dir, 1);
  ::setenv("KAVRO_LOG", "error", 1);
  // The environment is set before this call so that the handle is created with the temporary data
  // directory and error-level logging.
  KavroVerifyHandle* h = kavro_verify_init();
  if (!h) {
    state.SkipWithError("kavro_verify_init failed");
    return;
  }
  for (auto _ : state) {
    uint8_t* sig = nullptr;
    size_t len = 0;
    // Any non-zero return marks the benchmark as failed, but the loop keeps running.
    if (kavro_verify_sign(h, reinterpret_cast<const uint8_t*>(kMessage.data()), kMessage.size(), &sig, &len) != 0)
      state.SkipWithError("sign failed");
    // The buffer the library allocated is freed inside the timed loop, so a C caller's full cost
    // per signature is counted.
    kavro_verify_free(sig);
  }
  kavro_verify_destroy(h);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SignThroughCBoundary)->UseRealTime();

void BM_SignDirect(benchmark::State& state) {
  const kavro::SecretBytes d(*kavro::from_hex("c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990"));
  for (auto _ : state) benchmark::DoNotOptimize(kavro::crypto::p256_sign_deterministic(d, kavro::as_bytes(kMessage)));
}
BENCHMARK(BM_SignDirect)->UseRealTime();

void BM_PlatformSignerSign(benchmark::State& state) {
  char tmpl[] = "/tmp/kavro-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  auto signer = kavro::keyring::open_software_signer("kavro_verify_key", dir);
  if (!signer) {
    state.SkipWithError("open_software_signer failed");
    return;
  }
  // The message is copied into Bytes once, so the conversion is not timed.
  const kavro::keyring::Bytes message(kMessage.begin(), kMessage.end());
  for (auto _ : state) {
    auto sig = (*signer)->sign(message);
    if (!sig) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlatformSignerSign)->UseRealTime();

void BM_OpenSslSignRandomNonce(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // 80 bytes is more than the longest DER encoding of a P-256 ECDSA signature, which is 72
    // bytes.
    unsigned char der[80];
    // This is reset on each iteration because EVP_DigestSign overwrites it with the length it
    // actually wrote.
    size_t der_len = sizeof der;
    EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr);
    EVP_DigestSign(md, der, &der_len, reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size());
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(der);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslSignRandomNonce)->UseRealTime();

}  // namespace
