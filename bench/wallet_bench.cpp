// Wallet signing through the C interface, which re-reads and decrypts the wallet seed and
// derives the key on every call, against one bare libsecp256k1 recoverable signature with the
// key at hand. The goal: the export costs at most three bare signatures.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <stdlib.h>

#include <array>
#include <filesystem>

#include "kavro/common/hex.hpp"
#include "kavro_verify.h"

namespace {

const std::array<uint8_t, 32> kHash = {0x5a, 0x01, 0x02, 0x03};

void BM_WalletSignThroughExport(benchmark::State& state) {
  char tmpl[] = "/tmp/kavro-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  ::setenv("KAVRO_DATA_DIR", dir, 1);
  ::setenv("KAVRO_LOG", "error", 1);
  KavroVerifyHandle* h = kavro_verify_init();
  const auto seed = *kavro::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  if (!h || kavro_verify_import_key(h, seed.data(), seed.size()) != 0) {
    state.SkipWithError("no handle with an identity key");
    return;
  }
  for (auto _ : state) {
    uint8_t* sig = nullptr;
    size_t len = 0;
    if (kavro_verify_sign_secp256k1(h, kHash.data(), kHash.size(), &sig, &len) != 0) state.SkipWithError("sign failed");
    kavro_verify_free(sig);
  }
  kavro_verify_destroy(h);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WalletSignThroughExport)->UseRealTime();

void BM_BareLibsecp256k1Sign(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const auto key = *kavro::from_hex("244b1b6457e1426413571b80283c331ee075434a508047f57d491624976f6c75");
  for (auto _ : state) {
    secp256k1_ecdsa_recoverable_signature sig;
    benchmark::DoNotOptimize(secp256k1_ecdsa_sign_recoverable(ctx, &sig, kHash.data(), key.data(), nullptr, nullptr));
    benchmark::DoNotOptimize(sig);
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_BareLibsecp256k1Sign)->UseRealTime();

}  // namespace
