// Many threads on the same handles at once. These run in the ordinary sanitizer build and,
// above all, in the ThreadSanitizer build (scripts/tsan), which reports any data race or
// lock-order inversion they provoke.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../ffi/ffi_test_support.hpp"
#include "audit_fixtures.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/file_integrity/file_records.hpp"
#include "kavro/core/json/json.hpp"
#include "lib/ffi_support.hpp"
#include "wait_until.hpp"

namespace kavro::test {
namespace {

constexpr int kThreads = 8;

// Runs `body(thread index)` on kThreads threads released together.
template <class F>
void run_threads(int threads, F body) {
  std::barrier start(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (auto& th : pool) th.join();
}

std::string manifest_for(const std::filesystem::path& root) {
  core::FileManifest m;
  m.version = "1.0.0";
  m.generated_at = "2026-01-01T00:00:00Z";
  for (int i = 0; i < 6; ++i) {
    const std::string rel = "pkg/m" + std::to_string(i) + ".py";
    const std::string content = "print(" + std::to_string(i) + ")\n";
    std::filesystem::create_directories((root / rel).parent_path());
    write_text(root / rel, content);
    m.files[rel] = core::sha256_hex(content);
  }
  std::string concatenated;
  for (const auto& [path, digest] : m.files) concatenated += digest;
  m.manifest_hash = core::sha256_hex(concatenated);
  return core::json::to_json(m);
}

class OneHandleManyThreads : public HandleTest {};

TEST_F(OneHandleManyThreads, EveryOperationGivesTheSameAnswerAsAlone) {
  ASSERT_EQ(kavro_verify_generate_key(handle()), 0);
  const std::vector<uint8_t> message = bytes_of("the same message on every thread");

  // The answers one thread gets alone; every signer here is deterministic.
  OutBuffer p256, ed, k1, pub;
  ASSERT_EQ(kavro_verify_sign(handle(), message.data(), message.size(), &p256.data, &p256.len), 0);
  ASSERT_EQ(kavro_verify_sign_ed25519(handle(), message.data(), message.size(), &ed.data, &ed.len), 0);
  const uint8_t hash[32] = {7};
  ASSERT_EQ(kavro_verify_sign_secp256k1(handle(), hash, sizeof hash, &k1.data, &k1.len), 0);
  ASSERT_EQ(kavro_verify_get_ed25519_public_key(handle(), &pub.data, &pub.len), 0);
  const uint8_t shared_seed[32] = {1, 2, 3};
  ASSERT_EQ(kavro_verify_store_named_key(handle(), "shared", shared_seed, sizeof shared_seed), 0);
  OutBuffer named;
  ASSERT_EQ(kavro_verify_sign_with_named_key(handle(), "shared", message.data(), message.size(), &named.data,
                                             &named.len), 0);

  const auto agent_root = tmp_.path() / "agent";
  const std::string manifest = manifest_for(agent_root);
  const auto db = tmp_.path() / "audit.db";
  const auto chain = make_chain(12);
  write_audit_db(db, chain);
  write_text(tmp_.path() / "audit.jsonl", audit_jsonl(chain));

  std::atomic<int> failures{0};
  auto expect = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };
  run_threads(kThreads, [&](int t) {
    const std::string own_id = "thread-" + std::to_string(t);
    uint8_t own_seed[32] = {};
    own_seed[0] = static_cast<uint8_t>(t + 1);
    for (int i = 0; i < 6; ++i) {
      OutBuffer a, b, c, d, e, f, g;
      expect(kavro_verify_sign(handle(), message.data(), message.size(), &a.data, &a.len) == 0 &&
             a.bytes() == p256.bytes());
      expect(kavro_verify_sign_ed25519(handle(), message.data(), message.size(), &b.data, &b.len) == 0 &&
             b.bytes() == ed.bytes());
      expect(kavro_verify_sign_secp256k1(handle(), hash, sizeof hash, &c.data, &c.len) == 0 && c.bytes() == k1.bytes());
      expect(kavro_verify_sign_with_named_key(handle(), "shared", message.data(), message.size(), &d.data, &d.len) ==
                 0 &&
             d.bytes() == named.bytes());
      expect(kavro_verify_store_named_key(handle(), own_id.c_str(), own_seed, sizeof own_seed) == 0);
      expect(kavro_verify_has_named_key(handle(), own_id.c_str()) == 1);
      expect(kavro_verify_encrypt_with_named_key(handle(), own_id.c_str(), message.data(), message.size(), nullptr, 0,
                                                 &e.data, &e.len) == 0);
      expect(kavro_verify_decrypt_with_named_key(handle(), own_id.c_str(), e.data, e.len, nullptr, 0, &f.data,
                                                 &f.len) == 0 &&
             f.bytes() == message);
      expect(kavro_verify_delete_named_key(handle(), own_id.c_str()) == 0);
      char* list = nullptr;
      expect(kavro_verify_list_named_keys(handle(), &list) == 0);
      kavro_verify_free_string(list);
      expect(kavro_verify_check_agent_integrity(handle(), reinterpret_cast<const uint8_t*>(manifest.data()),
                                                manifest.size(), agent_root.c_str(), 0, &g.data, &g.len) == 0 &&
             std::string(g.data, g.data + g.len).find("\"integrity_valid\":true") != std::string::npos);
      OutBuffer audit, info, diag;
      expect(kavro_verify_audit_trail(handle(), db.c_str(), (tmp_.path() / "audit.jsonl").c_str(), nullptr,
                                      &audit.data, &audit.len) == 0 &&
             std::string(audit.data, audit.data + audit.len).find("\"valid\":true") != std::string::npos);
      expect(kavro_verify_get_wallet_info(handle(), &info.data, &info.len) == 0);
      expect(kavro_verify_get_diagnostics(handle(), &diag.data, &diag.len) == 0);
      expect(kavro_verify_has_key(handle()) == 1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  char* list = nullptr;
  ASSERT_EQ(kavro_verify_list_named_keys(handle(), &list), 0);
  EXPECT_STREQ(list, "[\"shared\"]");
  kavro_verify_free_string(list);
}

TEST_F(OneHandleManyThreads, ManifestCacheSavesAndLoadsWhileOthersDoTheSame) {
  ASSERT_EQ(kavro_verify_generate_key(handle()), 0);
  ScopedEnv cache("XDG_CACHE_HOME", (tmp_.path() / "cache").c_str());
  std::atomic<int> failures{0};
  run_threads(kThreads, [&](int t) {
    for (int i = 0; i < 8; ++i) {
      const std::string binary =
          R"({"version":"1.)" + std::to_string(t) + R"(","binaries":{"x86_64-unknown-linux-gnu":"ab"}})";
      if (kavro_verify_save_manifest_cache(handle(), reinterpret_cast<const uint8_t*>(binary.data()), binary.size(),
                                           nullptr, 0, nullptr, 0) != 0)
        failures.fetch_add(1);
      OutBuffer loaded;
      // Some writer's complete file is always there: never a torn or unsigned one.
      if (kavro_verify_load_manifest_cache(handle(), &loaded.data, &loaded.len) != 0) failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp_.path() / "cache" / "kavro-verify"))
    ++files;
  EXPECT_EQ(files, 1u) << "no temporary file left beside the cache";
}

TEST_F(OneHandleManyThreads, KeyReplacedWhileOthersSign) {
  ASSERT_EQ(kavro_verify_generate_key(handle()), 0);
  const uint8_t data[] = {1, 2, 3};
  std::atomic<int> unexpected{0};
  run_threads(kThreads, [&](int t) {
    for (int i = 0; i < 20; ++i) {
      if (t == 0) {
        uint8_t seed[32] = {};
        seed[0] = static_cast<uint8_t>(i + 1);
        if (kavro_verify_import_key(handle(), seed, sizeof seed) != 0) unexpected.fetch_add(1);
      } else if (t == 1 && i % 5 == 0) {
        if (kavro_verify_delete_key(handle()) != 0) unexpected.fetch_add(1);
        if (kavro_verify_generate_key(handle()) != 0) unexpected.fetch_add(1);
      } else {
        OutBuffer sig, pub;
        const int32_t s = kavro_verify_sign_ed25519(handle(), data, sizeof data, &sig.data, &sig.len);
        // Between a delete and the next key there is no key: -3 is an answer, not a fault.
        if (s != 0 && s != -3) unexpected.fetch_add(1);
        if (s == 0 && sig.len != 64) unexpected.fetch_add(1);
        const int32_t p = kavro_verify_get_ed25519_public_key(handle(), &pub.data, &pub.len);
        if (p != 0 && p != -3) unexpected.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(unexpected.load(), 0);
}

TEST(SeveralHandles, CreatedUsedAndDestroyedAtOnceOverOneDataDirectory) {
  TempDir tmp;
  ScopedEnv data("KAVRO_DATA_DIR", (tmp.path() / "data").c_str());
  ScopedEnv home("HOME", (tmp.path() / "home").c_str());
  ScopedEnv key("KAVRO_KEY_PATH", nullptr);
  {
    KavroVerifyHandle* first = kavro_verify_init();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(kavro_verify_generate_key(first), 0);
    kavro_verify_destroy(first);
  }
  std::atomic<int> failures{0};
  std::mutex keys_mutex;
  std::vector<std::vector<uint8_t>> keys;
  run_threads(4, [&](int) {
    for (int round = 0; round < 3; ++round) {
      KavroVerifyHandle* h = kavro_verify_init();
      if (!h) {
        failures.fetch_add(1);
        continue;
      }
      OutBuffer pub, wallet;
      const uint8_t data[] = {9};
      OutBuffer sig;
      if (kavro_verify_get_ed25519_public_key(h, &pub.data, &pub.len) != 0) failures.fetch_add(1);
      if (kavro_verify_derive_secp256k1_pubkey(h, &wallet.data, &wallet.len) != 0) failures.fetch_add(1);
      if (kavro_verify_sign(h, data, sizeof data, &sig.data, &sig.len) != 0) failures.fetch_add(1);
      {
        std::lock_guard lock(keys_mutex);
        keys.push_back(pub.bytes());
        keys.push_back(wallet.bytes());
      }
      kavro_verify_destroy(h);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(keys.size(), 24u);
  for (std::size_t i = 2; i < keys.size(); ++i) EXPECT_EQ(keys[i], keys[i % 2]) << "every handle sees one identity";
}

// The host's log sink is swapped and removed while several threads emit events.
std::atomic<int> g_calls_a{0};
std::atomic<int> g_calls_b{0};
void sink_a(int32_t, const char* target, const char* message) {
  if (target && message && message[0] != '\0') g_calls_a.fetch_add(1, std::memory_order_relaxed);
}
void sink_b(int32_t, const char* target, const char* message) {
  if (target && message && message[0] != '\0') g_calls_b.fetch_add(1, std::memory_order_relaxed);
}

TEST(LogCallback, SetAndClearedWhileEventsFlow) {
  TempDir tmp;
  ScopedEnv data("KAVRO_DATA_DIR", (tmp.path() / "data").c_str());
  ScopedEnv filter("KAVRO_LOG", "debug");
  KavroVerifyHandle* h = kavro_verify_init();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kavro_verify_generate_key(h), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      kavro_verify_set_log_callback(i % 3 == 0 ? sink_a : i % 3 == 1 ? sink_b : nullptr);
      std::this_thread::yield();
    }
  });
  // Forty rounds each at least, and on until a sink has seen a line (bounded): a swapper thread
  // that a loaded machine leaves waiting could otherwise miss every round.
  const auto until = std::chrono::steady_clock::now() + kEventLimit;
  run_threads(6, [&](int) {
    for (int i = 0; i < 40 || (g_calls_a.load() + g_calls_b.load() == 0 && i < 100000 &&
                                std::chrono::steady_clock::now() < until);
         ++i) {
      // A NULL argument logs an ERROR line; signing logs at debug.
      EXPECT_EQ(kavro_verify_sign_ed25519(h, nullptr, 0, nullptr, nullptr), -1);
      const uint8_t d[] = {1};
      OutBuffer sig;
      EXPECT_EQ(kavro_verify_sign(h, d, sizeof d, &sig.data, &sig.len), 0);
    }
  });
  stop = true;
  swapper.join();
  kavro_verify_set_log_callback(nullptr);
  kavro_verify_destroy(h);
  EXPECT_GT(g_calls_a.load() + g_calls_b.load(), 0);
}

TEST_F(OneHandleManyThreads, AttestationGateOpensAndClosesUnderLoad) {
  ASSERT_EQ(kavro_verify_generate_key(handle()), 0);
  std::atomic<bool> stop{false};
  std::thread attestations([&] {
    while (!stop.load()) {
      ffi::AttestationRunningGuard running;
      std::this_thread::yield();
    }
  });
  std::atomic<int> unexpected{0};
  run_threads(6, [&](int t) {
    const uint8_t data[] = {4, 5, 6};
    const uint8_t hash[32] = {};
    for (int i = 0; i < 40; ++i) {
      uint8_t* out = reinterpret_cast<uint8_t*>(0x1);  // must stay untouched on -100
      size_t len = 12345;
      int32_t rc = 0;
      switch ((t + i) % 3) {
        case 0: rc = kavro_verify_sign(handle(), data, sizeof data, &out, &len); break;
        case 1: rc = kavro_verify_sign_ed25519(handle(), data, sizeof data, &out, &len); break;
        default: rc = kavro_verify_sign_secp256k1(handle(), hash, sizeof hash, &out, &len); break;
      }
      if (rc == 0) {
        if (len == 12345) unexpected.fetch_add(1);
        kavro_verify_free(out);
      } else if (rc == -100) {
        if (out != reinterpret_cast<uint8_t*>(0x1) || len != 12345) unexpected.fetch_add(1);
      } else {
        unexpected.fetch_add(1);
      }
    }
  });
  stop = true;
  attestations.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_FALSE(ffi::attestation_running());
}

}  // namespace
}  // namespace kavro::test
