// Reading and writing manifest-sized JSON: cost must grow linearly with the document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "kavro/core/json/json.hpp"

namespace {

namespace json = kavro::core::json;

// The manifest entry mapped by json_fields below.
struct Entry {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string hash;
  std::string first_bytes;
};
// Found through the tag overload; first_bytes is flagged defaulted and omit_empty, and
// make_document leaves it empty for every even k, so both paths occur.
constexpr auto json_fields(json::tag<Entry>) {
  return json::record("FunctionEntry", json::field<&Entry::name>("name"), json::field<&Entry::offset>("offset"),
                      json::field<&Entry::size>("size"), json::field<&Entry::hash>("hash"),
                      json::field<&Entry::first_bytes>("first_bytes", json::defaulted | json::omit_empty));
}

// functions is a std::map keyed by entry name, so it is written in sorted key order.
struct Manifest {
  std::string version;
  std::map<std::string, Entry> functions;
};
constexpr auto json_fields(json::tag<Manifest>) {
  return json::record("FunctionManifest", json::field<&Manifest::version>("version"),
                      json::field<&Manifest::functions>("functions"));
}

// About 175 bytes per function, with escapes in some names.
std::string make_document(std::size_t bytes) {
  Manifest m;
  m.version = "3.7.0";
  // Makes bytes / 175 entries; 64 KiB gives 65536 / 175 = 374, and 4 MiB gives 23,967.
  for (std::size_t k = 0; k < bytes / 175; ++k) {
    {
      Entry e;
      // Every seventh name (k = 0, 7, 14, …) ends in a tab and quotes, which must be escaped when
      // written and read.
      e.name = "kavro_verify_function_" + std::to_string(k) + (k % 7 == 0 ? "\t\"q\"" : "");
      e.offset = 0x1000 + k * 0x40;
      e.size = 0x40;
      // Each hash is 64 copies of one letter, cycling a through f.
      e.hash = std::string(64, static_cast<char>('a' + k % 6));
      e.first_bytes = k % 2 ? "554889e5" : "";
      m.functions[e.name] = e;
    }
  }
  return json::to_json(m);
}

void BM_ReadRecord(benchmark::State& state) {
  const std::string doc = make_document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = json::from_json<Manifest>(doc);
    if (!m) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.SetComplexityN(static_cast<std::int64_t>(doc.size()));
}
// Sizes 64 KiB, 256 KiB, 1 MiB and 4 MiB; the linear fit uses doc.size() from SetComplexityN.
BENCHMARK(BM_ReadRecord)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN);

void BM_ReadValue(benchmark::State& state) {
  const std::string doc = make_document(1 << 20);
  for (auto _ : state) {
    // Parses into the generic value type, with no record mapping.
    auto v = json::from_json<json::Value>(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadValue);

// Unknown members are skipped without building anything.
void BM_SkipUnknown(benchmark::State& state) {
  // Wraps a 1 MiB document in "extra", which Manifest does not have, while the known members stay
  // tiny, so nearly all the time is spent skipping.
  const std::string doc = R"({"version":"1","functions":{},"extra":)" + make_document(1 << 20) + "}";
  for (auto _ : state) {
    auto m = json::from_json<Manifest>(doc);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SkipUnknown);

void BM_WriteCompact(benchmark::State& state) {
  // Parsed once outside the loop, and *m is used without a check.
  const auto m = json::from_json<Manifest>(make_document(1 << 20));
  for (auto _ : state) {
    std::string out = json::to_json(*m);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteCompact);

void BM_WritePretty(benchmark::State& state) {
  const auto m = json::from_json<Manifest>(make_document(1 << 20));
  for (auto _ : state) {
    std::string out = json::to_json_pretty(*m);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WritePretty);

}  // namespace
