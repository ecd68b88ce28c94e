// ML-DSA-65 key generation (once per library handle), verification (once per
// kavro-build-verify run, from raw key and signature bytes, so key decoding and tr are
// included) and deterministic signing.
#include <benchmark/benchmark.h>

#include <vector>

#include "kavro/crypto/mldsa.hpp"
#include "kavro/crypto/mldsa_signing.hpp"

namespace {

using namespace kavro::crypto::mldsa;

kavro::SecretBytes fixed_seed() {
  std::vector<std::uint8_t> seed(kSeedBytes);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xa5 ^ i);
  return kavro::SecretBytes(seed);
}

const std::array<std::uint8_t, kRandomnessBytes> kZeroRnd{};

void BM_MlDsa65KeyGen(benchmark::State& state) {
  const auto seed = fixed_seed();
  for (auto _ : state) benchmark::DoNotOptimize(keygen_from_seed(seed));
}
BENCHMARK(BM_MlDsa65KeyGen);

void BM_MlDsa65Sign(benchmark::State& state) {
  const auto pair = keygen_from_seed(fixed_seed());
  const std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(sign(pair->secret_key, msg, {}, kZeroRnd));
}
BENCHMARK(BM_MlDsa65Sign)->Arg(0)->Arg(1024);

void BM_MlDsa65Verify(benchmark::State& state) {
  const auto pair = keygen_from_seed(fixed_seed());
  const std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x42);
  const auto sig = sign(pair->secret_key, msg, {}, kZeroRnd);
  for (auto _ : state) benchmark::DoNotOptimize(verify(pair->public_key, msg, *sig));
}
BENCHMARK(BM_MlDsa65Verify)->Arg(0)->Arg(1024)->Arg(64 * 1024);

}  // namespace
