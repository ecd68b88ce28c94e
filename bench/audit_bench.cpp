// Audit-trail verification costs: the canonical hash per entry, the chain walk, reading a
// large database through the one fixed statement, and signed trails on one and on two cores.
//   - 100,000 unsigned entries verified from SQLite, beside the sqlite3 command-line tool
//     running the same SELECT alone in the same run: goal at most 2 times its time;
//   - 10,000 signed entries: goal at least 1.7 times faster on 2 threads than on one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kavro/common/hex.hpp"
#include "kavro/core/audit/audit_chain.hpp"
#include "kavro/core/audit/audit_sources.hpp"
#include "kavro/core/audit/audit_trail.hpp"
#include "kavro/crypto/ed25519.hpp"

namespace {

using kavro::core::AuditEntry;

std::vector<AuditEntry> chain(std::size_t n) {
  std::vector<AuditEntry> out;
  out.reserve(n);
  std::string prev = "genesis";
  for (std::size_t i = 0; i < n; ++i) {
    AuditEntry e;
    e.event_id = "evt-" + std::to_string(i);
    e.event_timestamp = "2025-01-01T00:00:00Z";
    e.event_type = "tool_call";
    e.originator_id = "agent";
    e.event_payload = R"({"tool":"search","query":"weather in \"Paris\"","n":)" + std::to_string(i) + "}";
    e.sequence_number = i + 1;
    e.previous_hash = prev;
    e.entry_hash = kavro::core::audit_entry_hash(e);
    prev = e.entry_hash;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_AuditEntryHash(benchmark::State& state) {
  const auto entries = chain(1);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::core::audit_entry_hash(entries[0]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditEntryHash);

void BM_VerifyEntries(benchmark::State& state) {
  const auto entries = chain(static_cast<std::size_t>(state.range(0)));
  const auto workers = static_cast<unsigned>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(kavro::core::verify_entries(entries, std::nullopt, workers));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// range(1) is the thread count.
BENCHMARK(BM_VerifyEntries)->Args({100000, 1})->Args({100000, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

// Every entry signed with one key, as an agent's trail is; range(0) is the thread count.
void BM_VerifySignedEntries(benchmark::State& state) {
  auto entries = chain(10000);
  const kavro::SecretBytes seed(std::vector<std::uint8_t>(32, 7));
  const auto key_id = kavro::to_hex(*kavro::crypto::ed25519_public_key(seed));
  for (auto& e : entries) {
    e.signature = kavro::to_hex(*kavro::crypto::ed25519_sign(seed, *kavro::from_hex(e.entry_hash)));
    e.signing_key_id = key_id;
  }
  const auto workers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kavro::core::verify_entries(entries, key_id, workers));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
}
BENCHMARK(BM_VerifySignedEntries)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A database of n entries in a scratch directory, removed when the benchmark ends.
class ScratchDb {
 public:
  explicit ScratchDb(std::size_t n) {
    char tmpl[] = "/tmp/kavro-audit-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/audit.db";
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE audit_log (event_id TEXT, event_timestamp TEXT, event_type TEXT, originator_id TEXT, "
                 "event_payload TEXT, sequence_number INTEGER, previous_hash TEXT, entry_hash TEXT, signature TEXT, "
                 "signing_key_id TEXT); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO audit_log VALUES (?,?,?,?,?,?,?,?,NULL,NULL)", -1, &st, nullptr);
    for (const auto& e : chain(n)) {
      const std::string* t[] = {&e.event_id, &e.event_timestamp, &e.event_type, &e.originator_id, &e.event_payload};
      for (int i = 0; i < 5; ++i) sqlite3_bind_text(st, i + 1, t[i]->c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 6, static_cast<sqlite3_int64>(e.sequence_number));
      sqlite3_bind_text(st, 7, e.previous_hash.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 8, e.entry_hash.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~ScratchDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

void BM_ReadAuditDatabase(benchmark::State& state) {
  const ScratchDb db(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kavro::core::read_audit_from_sqlite(db.path()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAuditDatabase)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_VerifyAuditDatabase(benchmark::State& state) {
  const ScratchDb db(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kavro::core::verify_audit_database(db.path(), std::nullopt));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyAuditDatabase)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The comparator: the command-line tool running the reader's SELECT over the same database,
// its rows thrown away.
void BM_Sqlite3CliSelect(benchmark::State& state) {
  const ScratchDb db(static_cast<std::size_t>(state.range(0)));
  const std::string cmd =
      "sqlite3 -readonly '" + db.path() +
      "' \"SELECT event_id, event_timestamp, event_type, originator_id, COALESCE(event_payload, '{}') as "
      "event_payload, sequence_number, previous_hash, entry_hash, COALESCE(signature, '') as signature, "
      "signing_key_id FROM audit_log ORDER BY sequence_number ASC\" > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sqlite3CliSelect)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
