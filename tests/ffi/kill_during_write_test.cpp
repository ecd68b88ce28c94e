// A process writing state files is killed (SIGKILL) at random points, over and over: each time
// the file afterwards holds the complete old state or the complete new one (or, for a file
// being created, is absent or complete), and once a later write has succeeded no temporary
// file of a killed writer is left.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ffi_test_support.hpp"
#include "kavro/common/files.hpp"
#include "kavro/crypto/p256.hpp"
#include "kill_loop.hpp"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// _exit ends the forked child without running exit handlers or static destructors copied from the
// parent; the code tells which step failed (10s agent key, 20s platform key, 30s named key, 40s
// master key, 50s wallet, 60s manifest).
[[noreturn]] void child_failed(int code) { ::_exit(code); }

std::vector<uint8_t> file_bytes(const fs::path& p) {
  auto r = read_file(p);
  // A missing or unreadable file becomes an empty vector, which never equals either seed.
  return r ? *r : std::vector<uint8_t>{};
}

class KillDuringWrite : public ::testing::Test {
 protected:
  // Points the library's data, home and cache directories into the fixture's temporary directory
  // and sets logging off, so every test, parent and children alike, works only on its own files.
  void SetUp() override {
    data_env_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", data_dir().c_str());
    home_env_ = std::make_unique<ScopedEnv>("HOME", (tmp_.path() / "home").c_str());
    cache_env_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (tmp_.path() / "cache").c_str());
    key_env_ = std::make_unique<ScopedEnv>("KAVRO_KEY_PATH", nullptr);
    log_env_ = std::make_unique<ScopedEnv>("KAVRO_LOG", "off");
    // The data directory exists before the first write, whether that write comes from the parent
    // or from a child.
    fs::create_directories(data_dir());
  }
  fs::path data_dir() const { return tmp_.path() / "data"; }
  fs::path agent_key_file() const { return data_dir() / "agent_signing.key"; }

  // A handle for one step in the parent; destroyed before the next fork so that the parent
  // has no threads of the library when it forks.
  template <class F>
  void with_handle(F f) {
    KavroVerifyHandle* h = kavro_verify_init();
    ASSERT_NE(h, nullptr);
    f(h);
    kavro_verify_destroy(h);
  }

  // After a final successful write in the parent, nothing of a killed writer may remain.
  void expect_no_temporaries(const fs::path& dir) { EXPECT_EQ(temporaries_in(dir), std::vector<std::string>{}); }

  TempDir tmp_;

 private:
  std::unique_ptr<ScopedEnv> data_env_, home_env_, cache_env_, key_env_, log_env_;
};

// Only the first three bytes are set and the rest are zero; the two seeds differ, so the file
// shows which of the two was written last.
const uint8_t kSeedA[32] = {0xa1, 0xa2, 0xa3};
const uint8_t kSeedB[32] = {0xb1, 0xb2, 0xb3};

TEST_F(KillDuringWrite, AgentKeyFileIsTheOldOrTheNewKey) {
  with_handle([&](KavroVerifyHandle* h) { ASSERT_EQ(kavro_verify_import_key(h, kSeedA, 32), 0); });
  const std::vector<uint8_t> a(kSeedA, kSeedA + 32), b(kSeedB, kSeedB + 32);
  ASSERT_EQ(file_bytes(agent_key_file()), a);
  // The first lambda is the child's body: it reports readiness through the given descriptor and
  // then writes without end. The second lambda checks the files after each kill, and the returned
  // kill count must be positive.
  const int kills = kill_loop(
      "agent key", KillLoopLimits{.max_delay = std::chrono::microseconds(20000)},
      [](int ready) {
        KavroVerifyHandle* h = kavro_verify_init();
        if (!h) child_failed(10);
        // Readiness is signalled after init, so the kills fall in the import loop rather than in
        // handle creation.
        signal_ready(ready);
        for (;;) {
          // A failing import ends the child with its own exit code instead of going on writing.
          if (kavro_verify_import_key(h, kSeedB, 32) != 0) child_failed(11);
          if (kavro_verify_import_key(h, kSeedA, 32) != 0) child_failed(12);
        }
      },
      [&](int) {
        const auto now = file_bytes(agent_key_file());
        EXPECT_TRUE(now == a || now == b) << "agent key file of " << now.size() << " bytes";
      });
  EXPECT_GT(kills, 0);
  // One complete write in the parent must leave the new key and sweep away every temporary a
  // killed child left.
  with_handle([&](KavroVerifyHandle* h) { ASSERT_EQ(kavro_verify_import_key(h, kSeedB, 32), 0); });
  EXPECT_EQ(file_bytes(agent_key_file()), b);
  expect_no_temporaries(data_dir());
}

TEST_F(KillDuringWrite, PlatformKeyFileIsAbsentOrComplete) {
  const fs::path key_file = data_dir() / "kavro_verify_key.p256.key";
  const int kills = kill_loop(
      "platform key", KillLoopLimits{.max_delay = std::chrono::microseconds(60000)},
      [&](int ready) {
        // Here handle creation is itself the write, so readiness is signalled before the loop.
        signal_ready(ready);
        for (;;) {
          ::unlink(key_file.c_str());
          KavroVerifyHandle* h = kavro_verify_init();  // creates the key file
          if (!h) child_failed(20);
          kavro_verify_destroy(h);
        }
      },
      [&](int) {
        if (!fs::exists(key_file)) return;
        const auto now = file_bytes(key_file);
        // Checking the size on its own reports the actual length, and the && keeps the scalar
        // check away from a file of the wrong size.
        EXPECT_EQ(now.size(), 32u);
        EXPECT_TRUE(now.size() == 32 && crypto::p256_is_valid_scalar(now));
      });
  EXPECT_GT(kills, 0);
  ::unlink(key_file.c_str());
  with_handle([&](KavroVerifyHandle*) {});
  EXPECT_TRUE(fs::exists(key_file));
  expect_no_temporaries(data_dir());
}

TEST_F(KillDuringWrite, NamedKeyBlobHoldsTheOldOrTheNewSeed) {
  OutBuffer pub_a, pub_b;
  // The public keys of both seeds are recorded first; after any kill, the stored key must give one
  // of them.
  with_handle([&](KavroVerifyHandle* h) {
    ASSERT_EQ(kavro_verify_store_named_key(h, "k", kSeedB, 32), 0);
    ASSERT_EQ(kavro_verify_get_named_key_public(h, "k", &pub_b.data, &pub_b.len), 0);
    ASSERT_EQ(kavro_verify_store_named_key(h, "k", kSeedA, 32), 0);
    ASSERT_EQ(kavro_verify_get_named_key_public(h, "k", &pub_a.data, &pub_a.len), 0);
  });
  const int kills = kill_loop(
      "named-key blob", KillLoopLimits{.max_delay = std::chrono::microseconds(20000)},
      [](int ready) {
        KavroVerifyHandle* h = kavro_verify_init();
        // The child refuses to start unless it already sees the key stored by the parent.
        if (!h || kavro_verify_has_named_key(h, "k") != 1) child_failed(30);
        signal_ready(ready);
        for (;;) {
          if (kavro_verify_store_named_key(h, "k", kSeedB, 32) != 0) child_failed(31);
          if (kavro_verify_store_named_key(h, "k", kSeedA, 32) != 0) child_failed(32);
        }
      },
      [&](int) {
        // A fresh handle per check reads the blob as a new process would, and with_handle destroys
        // it before the next fork.
        with_handle([&](KavroVerifyHandle* h) {
          OutBuffer pub;
          ASSERT_EQ(kavro_verify_get_named_key_public(h, "k", &pub.data, &pub.len), 0);
          EXPECT_TRUE(pub.bytes() == pub_a.bytes() || pub.bytes() == pub_b.bytes());
        });
      });
  EXPECT_GT(kills, 0);
  with_handle([&](KavroVerifyHandle* h) { ASSERT_EQ(kavro_verify_store_named_key(h, "k", kSeedB, 32), 0); });
  expect_no_temporaries(data_dir());
}

// The master key of the named-key storage is made once, by the first store; a kill while it is
// made must leave a storage that still works.
TEST_F(KillDuringWrite, NamedKeyMasterKeyIsAbsentOrUsable) {
  auto remove_storage = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir(), ec)) {
      const std::string name = e.path().filename().string();
      // rfind at position 0 is a prefix test, so every entry whose name starts with named_keys
      // goes; the error_code forms keep a missing entry from throwing.
      if (name.rfind("named_keys", 0) == 0) fs::remove(e.path(), ec);
    }
  };
  const int kills = kill_loop(
      "named-key master key", KillLoopLimits{.max_delay = std::chrono::microseconds(60000)},
      [&](int ready) {
        signal_ready(ready);
        for (;;) {
          // Each round starts with no storage, so the first store makes the master key again and
          // kills can land during its creation.
          remove_storage();
          KavroVerifyHandle* h = kavro_verify_init();
          if (!h) child_failed(40);
          if (kavro_verify_store_named_key(h, "k", kSeedA, 32) != 0) child_failed(41);
          kavro_verify_destroy(h);
        }
      },
      [&](int) {
        with_handle([&](KavroVerifyHandle* h) {
          // Whatever was left, storing and reading a key works.
          OutBuffer pub;
          // The probe uses its own name and is deleted again, so checking the storage does not
          // change the key k.
          ASSERT_EQ(kavro_verify_store_named_key(h, "probe", kSeedB, 32), 0);
          ASSERT_EQ(kavro_verify_get_named_key_public(h, "probe", &pub.data, &pub.len), 0);
          ASSERT_EQ(kavro_verify_delete_named_key(h, "probe"), 0);
        });
      });
  EXPECT_GT(kills, 0);
  with_handle([&](KavroVerifyHandle* h) { ASSERT_EQ(kavro_verify_store_named_key(h, "k", kSeedB, 32), 0); });
  expect_no_temporaries(data_dir());
}

// The wallet seed is made on first use beside the identity key; a software identity's wallet
// is the same whatever happens to that file.
TEST_F(KillDuringWrite, WalletSeedIsAbsentOrComplete) {
  OutBuffer wallet;
  with_handle([&](KavroVerifyHandle* h) {
    ASSERT_EQ(kavro_verify_import_key(h, kSeedA, 32), 0);
    ASSERT_EQ(kavro_verify_derive_secp256k1_pubkey(h, &wallet.data, &wallet.len), 0);
  });
  std::vector<fs::path> wallet_files;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    const std::string name = e.path().filename().string();
    // Any file in the data directory other than the agent key and the platform key is taken to
    // belong to the wallet.
    if (name != "agent_signing.key" && name != "kavro_verify_key.p256.key") wallet_files.push_back(e.path());
  }
  ASSERT_FALSE(wallet_files.empty());
  const int kills = kill_loop(
      "wallet seed", KillLoopLimits{.max_delay = std::chrono::microseconds(60000)},
      [&](int ready) {
        signal_ready(ready);
        for (;;) {
          // Deleting the wallet files each round makes the derive write them again.
          for (const auto& f : wallet_files) ::unlink(f.c_str());
          KavroVerifyHandle* h = kavro_verify_init();
          if (!h) child_failed(50);
          uint8_t* out = nullptr;
          size_t len = 0;
          if (kavro_verify_derive_secp256k1_pubkey(h, &out, &len) != 0) child_failed(51);
          kavro_verify_free(out);
          kavro_verify_destroy(h);
        }
      },
      [&](int) {
        with_handle([&](KavroVerifyHandle* h) {
          OutBuffer now;
          ASSERT_EQ(kavro_verify_derive_secp256k1_pubkey(h, &now.data, &now.len), 0);
          // With identity A in place, the derived wallet key must match the first one whether or
          // not the seed file survived the kill.
          EXPECT_EQ(now.bytes(), wallet.bytes());
        });
      });
  EXPECT_GT(kills, 0);
  // Deleting the files and deriving once more gives a complete write in the parent before the
  // check for temporaries.
  for (const auto& f : wallet_files) ::unlink(f.c_str());
  with_handle([&](KavroVerifyHandle* h) {
    OutBuffer now;
    ASSERT_EQ(kavro_verify_derive_secp256k1_pubkey(h, &now.data, &now.len), 0);
  });
  expect_no_temporaries(data_dir());
}

TEST_F(KillDuringWrite, ManifestCacheIsTheOldOrTheNewSignedCache) {
  const std::string old_binary = R"({"version":"old","binaries":{"x86_64-unknown-linux-gnu":"aa"}})";
  const std::string new_binary = R"({"version":"new","binaries":{"x86_64-unknown-linux-gnu":"bb"}})";
  // Saves the JSON as the manifest with null pointers and zero lengths for the other two buffers;
  // the parent imports key A first.
  auto save = [](KavroVerifyHandle* h, const std::string& binary) {
    return kavro_verify_save_manifest_cache(h, reinterpret_cast<const uint8_t*>(binary.data()), binary.size(), nullptr,
                                            0, nullptr, 0);
  };
  with_handle([&](KavroVerifyHandle* h) {
    ASSERT_EQ(kavro_verify_import_key(h, kSeedA, 32), 0);
    ASSERT_EQ(save(h, old_binary), 0);
  });
  const int kills = kill_loop(
      "manifest cache", KillLoopLimits{.max_delay = std::chrono::microseconds(20000)},
      [&](int ready) {
        KavroVerifyHandle* h = kavro_verify_init();
        if (!h) child_failed(60);
        signal_ready(ready);
        for (;;) {
          if (save(h, new_binary) != 0) child_failed(61);
          if (save(h, old_binary) != 0) child_failed(62);
        }
      },
      [&](int) {
        with_handle([&](KavroVerifyHandle* h) {
          OutBuffer loaded;
          // After any kill the cache must still load, and its text must hold one of the two
          // versions.
          ASSERT_EQ(kavro_verify_load_manifest_cache(h, &loaded.data, &loaded.len), 0);
          const std::string text(loaded.data, loaded.data + loaded.len);
          EXPECT_TRUE(text.find(R"("version":"old")") != std::string::npos ||
                      text.find(R"("version":"new")") != std::string::npos);
        });
      });
  EXPECT_GT(kills, 0);
  with_handle([&](KavroVerifyHandle* h) { ASSERT_EQ(save(h, new_binary), 0); });
  // The manifest cache lives under the cache directory, not the data directory, so that is where
  // temporaries are looked for.
  expect_no_temporaries(tmp_.path() / "cache");
}

}  // namespace
}  // namespace kavro::test
