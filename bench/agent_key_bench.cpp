// kavro_verify_sign_ed25519 with a key already loaded, for the software key file and for the
// TPM-wrapped key file after its first use, against OpenSSL's own Ed25519 signing with a key
// it already holds. The goal: at most 1.2 times OpenSSL's time for both forms.
//
// The wrapped file is written here as any machine's TPM would have left it (reading it needs
// no TPM), so the benchmark runs on machines without one.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>

#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/crypto/aes_gcm.hpp"
#include "kavro/crypto/random.hpp"
#include "kavro/keyring/tpm_wrapped_key_file.hpp"
#include "kavro_verify.h"

namespace {

namespace fs = std::filesystem;

const std::string kMessage(256, 'm');
const std::array<std::uint8_t, 32> kSeed = {9, 8, 7, 6, 5, 4, 3, 2, 1};

// A handle in a data directory of its own; `prepare` puts the key files there first.
template <class Prepare>
void sign_through_c_boundary(benchmark::State& state, Prepare prepare) {
  char tmpl[] = "/tmp/kavro-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  ::setenv("KAVRO_DATA_DIR", dir.c_str(), 1);
  ::unsetenv("KAVRO_KEY_PATH");
  ::setenv("KAVRO_LOG", "error", 1);
  prepare(dir);
  KavroVerifyHandle* h = kavro_verify_init();
  if (!h || kavro_verify_has_key(h) != 1) {
    state.SkipWithError("no agent key loaded");
  } else {
    for (auto _ : state) {
      uint8_t* sig = nullptr;
      size_t len = 0;
      if (kavro_verify_sign_ed25519(h, reinterpret_cast<const uint8_t*>(kMessage.data()), kMessage.size(), &sig,
                                    &len) != 0)
        state.SkipWithError("sign failed");
      kavro_verify_free(sig);
    }
  }
  kavro_verify_destroy(h);
  fs::remove_all(dir);
}

void BM_SignEd25519SoftwareKey(benchmark::State& state) {
  sign_through_c_boundary(state, [](const fs::path& dir) {
    (void)kavro::write_file_atomic(dir / "agent_signing.key", kSeed, 0600);
  });
}
BENCHMARK(BM_SignEd25519SoftwareKey)->UseRealTime();

void BM_SignEd25519WrappedKey(benchmark::State& state) {
  sign_through_c_boundary(state, [](const fs::path& dir) {
    const kavro::SecretBytes material = kavro::crypto::random_secret(64);
    const std::array<std::uint8_t, 12> nonce{};
    const auto sealed = kavro::crypto::aes256_gcm_seal(kavro::keyring::derive_wrapping_key(material.expose()), nonce,
                                                       kSeed);
    const std::array<std::uint8_t, 3> blob{1, 2, 3};
    const auto image = kavro::keyring::encode_wrapped_key_file(blob, blob, material.expose(), nonce, sealed.value());
    (void)kavro::write_file_atomic(dir / "agent_signing.ed25519.tpm", image.expose(), 0600);
  });
}
BENCHMARK(BM_SignEd25519WrappedKey)->UseRealTime();

void BM_OpenSslEd25519LoadedKey(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size());
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size());
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslEd25519LoadedKey)->UseRealTime();

}  // namespace
