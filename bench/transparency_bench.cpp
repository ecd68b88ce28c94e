// Transparency log costs: an append rehashes one node per level, queries read stored nodes.
// The recursive RFC 6962 definition (O(n) per root or proof) is measured beside it as the
// straightforward comparator.
#include <benchmark/benchmark.h>

#include <vector>

#include "kavro/core/transparency/transparency_log.hpp"

namespace {

using kavro::core::MemoryTransparencyLog;
using kavro::core::MerkleHash;
using kavro::core::TransparencyLogEntry;
using kavro::core::ValidationStatus;

// Measures a memory transparency log. Entries are appended and proofs and roots are requested
// against logs pre-filled to the size given by state.range(0). An inclusion proof, a consistency
// proof and a stored root are each timed, and the stored root is set beside a recursive root that
// rehashes every leaf. make_entry and fill build the input, and every benchmark fills its log
// before timing.
TransparencyLogEntry make_entry(std::uint64_t i) {
  TransparencyLogEntry e;
  e.index = i;
  e.timestamp = static_cast<std::int64_t>(i);
  e.consensus_status = ValidationStatus::AllSourcesAgree;
  // Only the low 8 bits of i are kept here, so entries repeat this byte every 256 indices and
  // differ only by index and timestamp.
  e.previous_hash[0] = static_cast<std::uint8_t>(i);
  return e;
}

void fill(MemoryTransparencyLog& log, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) (void)log.append(make_entry(static_cast<std::uint64_t>(i)));
}

void BM_Append(benchmark::State& state) {
  MemoryTransparencyLog log;
  fill(log, state.range(0));
  std::uint64_t i = static_cast<std::uint64_t>(state.range(0));
  // Indices continue from the pre-filled size, so the log keeps growing during timing.
  for (auto _ : state) benchmark::DoNotOptimize(log.append(make_entry(i++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->Arg(0)->Arg(1 << 20);

void BM_InclusionProof(benchmark::State& state) {
  MemoryTransparencyLog log;
  fill(log, state.range(0));
  std::uint64_t i = 0;
  const auto n = static_cast<std::uint64_t>(state.range(0));
  // With n = 1024, the indices go 7919 % 1024 = 751, then 15838 % 1024 = 478, and so on, so
  // successive proofs hit scattered leaves.
  for (auto _ : state) benchmark::DoNotOptimize(log.inclusion_proof((i += 7919) % n));
}
BENCHMARK(BM_InclusionProof)->Arg(1 << 10)->Arg(1 << 20);

void BM_ConsistencyProof(benchmark::State& state) {
  MemoryTransparencyLog log;
  fill(log, state.range(0));
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t m = 1;
  for (auto _ : state) {
    // A linear congruential step that wraps modulo 2^64 and gives cheap pseudo-random sizes.
    m = (m * 6364136223846793005ULL + 1442695040888963407ULL);
    // m % (n − 1) falls in 0..n−2, so the first size is 1..n−1 and never larger than the second
    // size, n − 1. For n = 1024 that range is 1..1023.
    benchmark::DoNotOptimize(log.consistency_proof(1 + m % (n - 1), n - 1));
  }
}
BENCHMARK(BM_ConsistencyProof)->Arg(1 << 10)->Arg(1 << 20);

// RFC 6962 section 2.1 as written: the whole range is rehashed on every call.
MerkleHash reference_mth(const std::vector<MerkleHash>& d, std::size_t lo, std::size_t n) {
  // The caller must pass n ≥ 1; for n == 0 the loop below would never reach a base case.
  if (n == 1) return d[lo];
  std::size_t k = 1;
  while (k * 2 < n) k *= 2;
  return kavro::core::merkle_node_hash(reference_mth(d, lo, k), reference_mth(d, lo + k, n - k));
}

void BM_ReferenceRoot(benchmark::State& state) {
  MemoryTransparencyLog log;
  fill(log, state.range(0));
  // The leaf hashes are copied out once, so only the recursion is timed.
  const auto leaves = *log.leaf_hashes();
  for (auto _ : state) benchmark::DoNotOptimize(reference_mth(leaves, 0, leaves.size()));
}
BENCHMARK(BM_ReferenceRoot)->Arg(1 << 10)->Arg(1 << 16);

void BM_StoredRoot(benchmark::State& state) {
  MemoryTransparencyLog log;
  fill(log, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(log.root());
}
BENCHMARK(BM_StoredRoot)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace
