// Keccak-256 throughput (EVM address and transaction hashing) and SHAKE256 squeezing.
#include <benchmark/benchmark.h>

#include <vector>

#include "kavro/crypto/keccak.hpp"

namespace {

void BM_Keccak256(benchmark::State& state) {
  // The input is range(0) bytes of 0x5a, for sizes 32, 1024 and 64 KiB.
  const std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::crypto::keccak256(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Keccak256)->Arg(32)->Arg(1024)->Arg(64 * 1024);

void BM_Shake256Squeeze(benchmark::State& state) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh Shake256 each iteration absorbs the buffer's current bytes (the previous output) and
    // squeezes 4,096 bytes back into the same buffer.
    kavro::crypto::Shake256 shake;
    shake.absorb(out);
    shake.squeeze(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Shake256Squeeze)->Arg(4096);

}  // namespace
