// The wallet seed beside the identity key: the only state of the EVM wallet.
#include <cstdlib>
#include <map>
#include <mutex>

#include "identity_state.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/common/process_state.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "kavro/crypto/random.hpp"
#include "kavro/crypto/secp256k1.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/secure_blob_storage.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using log::Field;

constexpr std::string_view kWalletSeedBlob = "identity.wallet_seed";
constexpr std::size_t kWalletSeedBytes = 32;

// The directory of the recorded key file (empty: the current directory), else $KAVRO_DATA_DIR,
// else <user data>/kavro. The directory differs between an identity loaded from the wrapped file
// (no key path recorded) and one loaded from the software key file; stored seeds follow that rule.
std::optional<fs::path> wallet_seed_dir(const std::optional<fs::path>& key_path) {
  if (key_path) return key_path->parent_path();
  if (const char* dir = env_utf8("KAVRO_DATA_DIR")) return fs::path(dir);
  if (auto data = user_data_dir()) return *data / "kavro";
  return std::nullopt;
}

// One lock per storage directory for the whole process: two first calls for a directory must
// not each make a seed. Such a lock guards only files, each change of which is published whole,
// and its holder logs, so a forked child starts with it unlocked; the map of the locks is held
// across a fork.
constinit ProcessLock g_directory_locks_mutex{AcrossFork::Hold};
constinit ProcessValue<std::map<std::string, std::unique_ptr<ProcessLock>>> g_directory_locks;

ProcessLock& directory_lock(const fs::path& dir) {
  std::error_code ec;
  fs::path key = fs::absolute(dir.empty() ? fs::path(".") : dir, ec).lexically_normal();
  if (ec) key = dir;
  auto& locks = g_directory_locks.get();
  std::lock_guard guard(g_directory_locks_mutex);
  auto& slot = locks[key.string()];
  // Never freed: a lock, once taken, stays known to the fork handlers.
  if (!slot) slot = std::make_unique<ProcessLock>(AcrossFork::Reset);
  return *slot;
}

Field error_field(const KeyringError& e) { return {"error", log::display(e.to_string())}; }

}  // namespace

std::optional<SecretBytes> MutableEd25519Signer::get_wallet_seed() {
  if (!has_key()) {
    KLOG_WARN(kIdentityTarget, "get_wallet_seed: no identity key loaded");
    return std::nullopt;
  }
  const auto dir = wallet_seed_dir(key_path());
  if (!dir) return std::nullopt;
  std::string alias;
  {
    auto guard = state_->software_signer.read();
    if (!guard) return std::nullopt;
    alias = (*guard)->alias;
  }

  std::lock_guard serialised(directory_lock(*dir));
  auto storage = create_secure_blob_storage(*dir, alias);
  if (!storage) {
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "get_wallet_seed: failed to create storage",
               error_field(storage.error()));
    return std::nullopt;
  }
  const SecureBlobStorage& store = **storage;
  const Field hardware_backed{"hardware_backed", log::num(store.is_hardware_backed())};

  // The stored seed: nullopt when it cannot be read (it is then left as it is), else the seed,
  // or an empty value for a blob of another length.
  const auto load_stored = [&]() -> std::optional<SecretBytes> {
    auto loaded = store.load(kWalletSeedBlob);
    if (!loaded) {
      KLOG_EVENT(log::Level::Error, kIdentityTarget, "get_wallet_seed: failed to load wallet seed",
                 error_field(loaded.error()));
      return std::nullopt;
    }
    if (loaded->size() != kWalletSeedBytes) {
      KLOG_EVENT(log::Level::Error, kIdentityTarget, "get_wallet_seed: invalid wallet seed length",
                 Field{"len", log::num(loaded->size())});
      return SecretBytes();
    }
    KLOG_EVENT(log::Level::Debug, kIdentityTarget, "get_wallet_seed: loaded existing wallet seed", hardware_backed);
    return std::move(loaded).value();
  };

  bool replace_invalid = false;
  if (store.exists(kWalletSeedBlob)) {
    auto stored = load_stored();
    if (!stored) return std::nullopt;
    if (!stored->empty()) return stored;
    (void)store.delete_blob(kWalletSeedBlob);  // a failed delete is overwritten by the store below
    replace_invalid = true;
  }

  SecretBytes seed;
  if (auto identity_seed = get_seed()) {
    auto derived = crypto::hkdf_sha256(as_bytes(crypto::kEvmKeySalt), identity_seed->expose(),
                                       as_bytes(crypto::kEvmKeyInfo), kWalletSeedBytes);
    if (!derived) return std::nullopt;
    seed = std::move(*derived);
    KLOG_INFO(kIdentityTarget,
              "get_wallet_seed: MIGRATION - derived wallet seed from Ed25519 seed (preserving wallet address)");
  } else {
    seed = crypto::random_secret(kWalletSeedBytes);
    if (seed.size() != kWalletSeedBytes) return std::nullopt;
    KLOG_INFO(kIdentityTarget, "get_wallet_seed: generated new random wallet seed (hardware-backed key)");
  }

  // A seed of the wrong length is replaced; otherwise the seed is published only where none is,
  // and a seed another process published first is the one to use.
  Result<bool, KeyringError> created = true;
  if (replace_invalid) {
    auto stored = store.store(kWalletSeedBlob, seed.expose());
    if (!stored) created = make_err(std::move(stored).error());
  } else {
    created = store.store_if_absent(kWalletSeedBlob, seed.expose());
  }
  if (!created) {
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "get_wallet_seed: failed to store wallet seed",
               error_field(created.error()));
    return std::nullopt;
  }
  if (!*created) {
    auto winner = load_stored();
    if (!winner || winner->empty()) return std::nullopt;
    return winner;
  }
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "get_wallet_seed: generated and stored new wallet seed",
             hardware_backed);
  return seed;
}

}  // namespace kavro::keyring
