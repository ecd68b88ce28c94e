// Writers of the TPM-backed state files, on a software TPM, killed with SIGKILL at random
// moments: the TPM-wrapped identity key file and the blob store's signature file are each
// absent or complete and usable afterwards, and a later write leaves no temporary file.
#include <gtest/gtest.h>

#include "identity_fakes.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/keyring/tpm_blob_storage.hpp"
#include "kavro/keyring/tpm_wrapped_ed25519_signer.hpp"
#include "kill_loop.hpp"
#include "tpm_fixture.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using test::KillLoopLimits;
using test::TempDir;

class KillDuringTpmWrite : public test::TpmFixture {
 protected:
  // A killed client leaves its transient objects loaded in swtpm, which has no resource manager
  // to flush them as the kernel's /dev/tpmrm0 does; flush them before the next round.
  void flush_leftovers() { test::TpmInspector(swtpm_->tcti()).flush_all_objects(); }

  TempDir dir_;
  // Each TPM command takes milliseconds on swtpm: spread the kills over several writes.
  KillLoopLimits limits_{.iterations = 60, .budget = std::chrono::seconds(90),
                         .max_delay = std::chrono::microseconds(150000)};
};

TEST_F(KillDuringTpmWrite, WrappedIdentityKeyFileIsAbsentOrOpensToTheKey) {
  const fs::path keys = dir_.path() / "keys";
  const fs::path file = keys / "agent_signing.ed25519.tpm";
  const auto seed = from_hex(test::kRfcSeed).value();
  const int kills = test::kill_loop(
      "TPM-wrapped key", limits_,
      [&](int ready) {
        auto w = TpmWrappedEd25519Signer::create("agent_signing", keys);
        if (!w.ok()) ::_exit(10);
        test::signal_ready(ready);
        for (;;) {
          (void)(*w)->delete_wrapped_key();
          if (!(*w)->import_wrapped_key(seed).ok()) ::_exit(11);
        }
      },
      [&](int) {
        flush_leftovers();
        if (!fs::exists(file)) return;
        auto w = TpmWrappedEd25519Signer::create("agent_signing", keys);
        ASSERT_TRUE(w.ok());
        auto pub = (*w)->wrapped_public_key();
        ASSERT_TRUE(pub.ok()) << pub.error().to_string();
        EXPECT_EQ(to_hex(*pub), test::kRfcPublic);
      });
  EXPECT_GT(kills, 0);
  auto w = TpmWrappedEd25519Signer::create("agent_signing", keys);
  ASSERT_TRUE(w.ok());
  (void)(*w)->delete_wrapped_key();
  ASSERT_TRUE((*w)->import_wrapped_key(seed).ok());
  EXPECT_EQ(test::temporaries_in(keys), std::vector<std::string>{});
}

TEST_F(KillDuringTpmWrite, BlobStoreSignatureFileIsAbsentOrUsable) {
  const fs::path store_dir = dir_.path() / "store";
  const fs::path sig = store_dir / "named_keys.tpm_sig.bin";
  const std::vector<std::uint8_t> secret(32, 0x5c);
  auto clear_store = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store_dir, ec)) fs::remove(e.path(), ec);
  };
  const int kills = test::kill_loop(
      "TPM blob signature", limits_,
      [&](int ready) {
        test::signal_ready(ready);
        for (;;) {
          clear_store();
          auto store = TpmSecureBlobStorage::open(store_dir, "named_keys");
          if (!store.ok()) ::_exit(20);
          if (!(*store)->store("named.k", secret).ok()) ::_exit(21);
        }
      },
      [&](int) {
        flush_leftovers();
        auto store = TpmSecureBlobStorage::open(store_dir, "named_keys");
        ASSERT_TRUE(store.ok());
        if (fs::exists(sig)) {
          EXPECT_EQ(read_file(sig).value().size(), 64u);
        }
        // Whatever was left, storing and reading back works.
        ASSERT_TRUE((*store)->store("named.probe", secret).ok());
        auto back = (*store)->load("named.probe");
        ASSERT_TRUE(back.ok());
        EXPECT_TRUE(std::equal(back->expose().begin(), back->expose().end(), secret.begin(), secret.end()));
        flush_leftovers();
      });
  EXPECT_GT(kills, 0);
  clear_store();
  auto store = TpmSecureBlobStorage::open(store_dir, "named_keys");
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->store("named.k", secret).ok());
  EXPECT_EQ(test::temporaries_in(store_dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavro::keyring
