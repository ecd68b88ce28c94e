// The agent identity key's state machine: load order, import, generate, sign, clear, repair.
#include "kavro/common/forced_unwind.hpp"
#include "kavro/keyring/mutable_ed25519_signer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "identity_state.hpp"
#include "kavro/common/files.hpp"
#include "kavro/crypto/random.hpp"
#include "kavro/keyring/platform.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using log::Field;

// Log target for the wrapper's creation messages, kept apart from kIdentityTarget.
constexpr std::string_view kWrappingTarget = "kavro_keyring::platform::tpm::wrapping";

}  // namespace

namespace testing {
// Any other lock name is ignored.
void poison_lock(MutableEd25519Signer& signer, const std::string& lock) {
  if (lock == "software_signer") signer.state_->software_signer.poison_for_testing();
  if (lock == "key_path") signer.state_->key_path.poison_for_testing();
}
// Only the wrapper's cached key is dropped; the file stays, so the next load decrypts it again.
void forget_wrapped_key_cache(MutableEd25519Signer& signer) {
  if (signer.state_->tpm_signer) forget_cached_key(*signer.state_->tpm_signer);
}
}  // namespace testing

MutableEd25519Signer::~MutableEd25519Signer() = default;  // the seed's SecretBytes wipes itself
MutableEd25519Signer::MutableEd25519Signer(MutableEd25519Signer&&) noexcept = default;
MutableEd25519Signer& MutableEd25519Signer::operator=(MutableEd25519Signer&&) noexcept = default;

// True whenever the wrapper was created, which needs only the data directory, not a TPM. False for
// a moved-from signer, whose state_ is null.
bool MutableEd25519Signer::hardware_available() const noexcept { return state_ && state_->tpm_signer != nullptr; }

// Stricter than hardware_available: the wrapper's file must load, and a TPM on this machine must
// load the key that wrapped it.
bool MutableEd25519Signer::is_hardware_backed() {
  return state_ && state_->tpm_signer && state_->tpm_signer->held_by_usable_tpm();
}

namespace {

// The stored wrapped key first, the software key file second; a software key is then offered
// to the TPM so that later starts find the wrapped form.
Result<LoadOutcome, KeyringError> load_persisted_key(MutableEd25519Signer& signer, MutableEd25519Signer::State& state) {
  // On success the seed stays only in the wrapper's cache, and the software side records the
  // marker. A failed load is logged and the software key file is tried next instead of failing.
  if (auto* tpm = state.tpm_signer.get()) {
    KLOG_INFO(kIdentityTarget, "Attempting to load TPM-backed Ed25519 key...");
    if (tpm->check_wrapped_key_file()) {
      auto key = tpm->load_wrapped_key();
      if (key) {
        const std::string fingerprint = (*key)->fingerprint();
        KLOG_EVENT(log::Level::Info, kIdentityTarget, "TPM-backed Ed25519 key loaded successfully (AES-256-GCM via TPM)",
                   Field{"pubkey_len", log::num((*key)->public_key.size())},
                   Field{"fingerprint", log::str(fingerprint)});
        // If the software lock is poisoned no marker is set, but the key still counts as loaded.
        if (auto guard = state.software_signer.write()) (*guard)->set_hardware_marker(fingerprint);
        return LoadOutcome::Loaded;
      }
      KLOG_EVENT(log::Level::Warn, kIdentityTarget, "TPM-backed key exists but failed to load - will try software fallback",
                 Field{"error", log::display(key.error().to_string())});
    } else {
      KLOG_DEBUG(kIdentityTarget, "No TPM-backed key found");
    }
  }

  // load_software_key_file fills seed, so the same seed can be offered to the TPM below.
  SecretBytes seed;
  auto loaded = load_software_key_file(signer, state, seed);
  // An error or NothingFound is passed up unchanged; only a loaded software key goes on to
  // migration.
  if (!loaded || *loaded == LoadOutcome::NothingFound) return loaded;

  if (auto* tpm = state.tpm_signer.get()) {
    KLOG_INFO(kIdentityTarget, "Migrating existing software key to TPM-backed storage (AES-256-GCM)...");
    // Migration runs only when no wrapped file exists, because import_wrapped_key refuses to
    // replace one. The software key stays in memory with no marker, so if the wrapped file fails
    // to load later, sign and get_public_key still fall back to it.
    if (!tpm->check_wrapped_key_file()) {
      auto migrated = tpm->import_wrapped_key(seed.expose());
      if (migrated) {
        KLOG_INFO(kIdentityTarget, "\u2713 Software key migrated to TPM-backed storage successfully");
        const auto path = signer.key_path();
        KLOG_INFO(kIdentityTarget, "Note: Old plaintext key file still exists at {} - consider deleting it for improved security",
                  path ? path->string() : std::string());
      } else {
        KLOG_EVENT(log::Level::Warn, kIdentityTarget,
                   "Failed to migrate key to TPM-backed storage - will continue with software-only key",
                   Field{"error", log::display(migrated.error().to_string())});
      }
    } else {
      KLOG_DEBUG(kIdentityTarget, "TPM-backed key already exists, no migration needed");
    }
  }
  // Reported as Loaded even when migration failed, because the software key is usable.
  return LoadOutcome::Loaded;
}

}  // namespace

// Runs in this order: the wrapper is created, the alias is stored on the software side, and then
// the persisted key is loaded.
MutableEd25519Signer::MutableEd25519Signer(std::string alias) : state_(std::make_unique<State>()) {
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "VERIFY MutableEd25519Signer::new - initializing",
             Field{"alias", log::str(alias)}, Field{"kavro_data_dir", log::display(env_debug("KAVRO_DATA_DIR"))},
             Field{"kavro_key_path", log::display(env_debug("KAVRO_KEY_PATH"))});

  // Built on machines without a TPM too: it sends nothing to the TPM until an import, and
  // wrapped files made elsewhere load without one.
  auto wrapper = TpmWrappedEd25519Signer::create(alias, default_data_dir());
  if (wrapper) {
    KLOG_EVENT(log::Level::Info, kWrappingTarget, "TPM-backed Ed25519 wrapper initialized (AES-256-GCM via TPM-derived key)",
               Field{"alias", log::str(alias)});
    // Without a wrapper, every later operation takes only the software path.
    state_->tpm_signer = std::move(wrapper).value();
  } else {
    KLOG_EVENT(log::Level::Warn, kWrappingTarget, "Failed to initialize TPM wrapper - falling back to software-only",
               Field{"alias", log::str(alias)}, Field{"error", log::display(wrapper.error().to_string())});
  }

  if (auto guard = state_->software_signer.write()) (*guard)->alias = alias;
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "Ed25519SoftwareSigner: created (no key loaded)",
             Field{"alias", log::str(alias)});

  // No load error or exception leaves the constructor; the signer then starts with no key.
  try {
    auto outcome = load_persisted_key(*this, *state_);
    if (!outcome) {
      KLOG_EVENT(log::Level::Warn, kIdentityTarget, "Failed to load persisted key (will start fresh)",
                 Field{"alias", log::str(alias)}, Field{"error", log::display(outcome.error().to_string())});
    } else if (*outcome == LoadOutcome::Loaded) {
      KLOG_EVENT(log::Level::Info, kIdentityTarget, "Loaded persisted Ed25519 key from storage",
                 Field{"alias", log::str(alias)});
    } else {
      KLOG_EVENT(log::Level::Debug, kIdentityTarget, "No persisted Ed25519 key found", Field{"alias", log::str(alias)});
    }
  } catch (const std::exception& e) {
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "PANIC while loading persisted key (keystore corruption?) - starting fresh",
               Field{"alias", log::str(alias)}, Field{"panic", log::str(e.what())});
  } catch (...) {
    // The macro runs first, so whatever it rethrows leaves the constructor instead of being logged
    // and swallowed like other exceptions.
    KAVRO_RETHROW_FORCED_UNWIND();
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "PANIC while loading persisted key (keystore corruption?) - starting fresh",
               Field{"alias", log::str(alias)}, Field{"panic", log::str("unknown panic")});
  }
}

// With a wrapper, any existing wrapped file is replaced by a new one and then loaded back. If the
// TPM step fails, the seed goes into memory and persist_key writes the software file.
Result<void, KeyringError> MutableEd25519Signer::import_key(std::span<const std::uint8_t> seed) {
  State& s = *state_;
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "VERIFY MutableEd25519Signer::import_key - importing key",
             Field{"key_len", log::num(seed.size())}, Field{"hardware_backed", log::num(s.tpm_signer != nullptr)},
             Field{"kavro_data_dir", log::display(env_debug("KAVRO_DATA_DIR"))});
  // Refused before anything is deleted or written.
  if (seed.size() != crypto::kEd25519SeedBytes) {
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "import_key: invalid key length", Field{"alias", log::str(s.alias())},
               Field{"key_len", log::num(seed.size())});
    return make_err(KeyringError::invalid_key(fmt::format("Ed25519 key must be 32 bytes, got {} bytes", seed.size())));
  }

  if (auto* tpm = s.tpm_signer.get()) {
    KLOG_INFO(kIdentityTarget, "Using TPM-backed import (AES-256-GCM via TPM-derived key)");
    (void)tpm->delete_wrapped_key();
    auto imported = tpm->import_wrapped_key(seed);
    if (imported) {
      // Loading the new file back proves that it decrypts, and it supplies the fingerprint for the
      // marker.
      auto key = tpm->load_wrapped_key();
      if (!key) {
        // The new wrapped file stays on disk even though this error is returned.
        return make_err(KeyringError::platform_error(
            fmt::format("Failed to get public key after import: {}", key.error().to_string())));
      }
      const std::string fingerprint = (*key)->fingerprint();
      KLOG_EVENT(log::Level::Info, kIdentityTarget, "Ed25519 key imported with TPM-backed AES-256-GCM encryption",
                 Field{"fingerprint", log::str(fingerprint)});
      auto guard = s.software_signer.write();
      if (!guard) return make_err(KeyringError::platform_error(std::string(kLockPoisoned)));
      (*guard)->set_hardware_marker(fingerprint);
      return {};
    }
    // By this point the old wrapped file has already been deleted, so the seed now lives only in
    // the software path.
    KLOG_EVENT(log::Level::Warn, kIdentityTarget, "TPM-backed import failed - falling back to software-only",
               Field{"error", log::display(imported.error().to_string())});
  }

  {
    // The block ends the write guard before persist_key runs.
    auto guard = s.software_signer.write();
    if (!guard) return make_err(KeyringError::platform_error(std::string(kLockPoisoned)));
    auto stored = (*guard)->import_key_to_memory(seed);
    if (!stored) return stored;
  }
  KLOG_INFO(kIdentityTarget, "Key imported to memory, attempting to persist...");
  auto persisted = persist_key(*this, s);
  // A persistence failure is only logged: the key is in memory, and import_key still reports
  // success.
  if (!persisted) {
    KLOG_EVENT(log::Level::Error, kIdentityTarget,
               "Key imported to memory but persistence FAILED. Key will be lost when process exits!",
               Field{"error", log::display(persisted.error().to_string())});
  } else if (*persisted == PersistOutcome::Written) {
    KLOG_INFO(kIdentityTarget, "Key successfully persisted to storage");
  } else {
    KLOG_WARN(kIdentityTarget,
              "Key imported to memory but NOT persisted (no storage path). Key will be lost when process exits!");
  }
  return {};
}

Result<void, KeyringError> MutableEd25519Signer::generate_key() {
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "MutableEd25519Signer::generate_key - generating new Ed25519 key",
             Field{"hardware_available", log::num(hardware_available())});
  // random_secret reports failure with a short result, which the next line checks.
  SecretBytes seed = crypto::random_secret(crypto::kEd25519SeedBytes);
  if (seed.size() != crypto::kEd25519SeedBytes) {
    return make_err(KeyringError::key_generation_failed("the operating system's random source failed"));
  }
  auto imported = import_key(seed.expose());
  // Wiped whether the import succeeded or failed. The imported Ed25519Key holds its own
  // SecretBytes copy of the seed.
  seed.wipe();
  if (!imported) return imported;
  KLOG_INFO(kIdentityTarget, "New Ed25519 key generated and stored");
  return {};
}

// A wrapped file in the current format counts as a key without being decrypted. Otherwise a marker
// counts too, even though its seed is not in memory. A poisoned lock gives false.
bool MutableEd25519Signer::has_key() {
  State& s = *state_;
  // check_wrapped_key_file may rename a file with another header to ".rejected", so this check can
  // change the disk.
  if (s.tpm_signer && s.tpm_signer->check_wrapped_key_file()) {
    KLOG_EVENT(log::Level::Debug, kIdentityTarget, "MutableEd25519Signer::has_key check (TPM AES-256-GCM)",
               Field{"has_key", log::num(true)}, Field{"hardware_backed", log::num(true)});
    return true;
  }
  auto guard = s.software_signer.read();
  if (!guard) return false;
  const bool answer = (*guard)->signing_key.has_value() || (*guard)->hardware_marker.has_value();
  KLOG_EVENT(log::Level::Debug, kIdentityTarget, "MutableEd25519Signer::has_key check", Field{"has_key", log::num(answer)},
             Field{"hardware_backed", log::num(false)});
  return answer;
}

namespace {

// Whether the marker is set, read under the read lock; nullopt when that lock is poisoned.
std::optional<std::optional<std::string>> marker_of(MutableEd25519Signer::State& s) {
  // There are three outcomes: nullopt when the lock is poisoned, an empty optional when no marker
  // is set, or the marker text.
  auto guard = s.software_signer.read();
  if (!guard) return std::nullopt;
  return (*guard)->hardware_marker;
}

// Drops a marker whose wrapped key cannot be read any more, so that a new key can be made.
void clear_stale_marker(MutableEd25519Signer::State& s, std::string_view operation, const std::string& marker) {
  // When the lock is poisoned the marker stays, and the caller goes on to regenerate regardless.
  auto guard = s.software_signer.write();
  if (!guard) return;
  KLOG_EVENT(log::Level::Warn, kIdentityTarget,
             fmt::format("Clearing stale hardware marker - TPM key no longer accessible ({}). Will regenerate a new "
                         "hardware-bound key.",
                         operation),
             Field{"marker", log::str(marker)});
  (*guard)->clear_hardware_marker();
}

}  // namespace

// Tries the wrapped file first. If it fails while a marker is set, it refuses when the file is
// still accessible and otherwise generates a new key. Without a marker it falls back to the
// software key, which it also refuses to use while a marker is set.
std::optional<crypto::Ed25519PublicKey> MutableEd25519Signer::get_public_key() {
  State& s = *state_;
  if (auto* tpm = s.tpm_signer.get()) {
    if (tpm->check_wrapped_key_file()) {
      auto key = tpm->load_wrapped_key();
      if (key) {
        KLOG_EVENT(log::Level::Debug, kIdentityTarget, "get_public_key from TPM wrapper",
                   Field{"pubkey_len", log::num((*key)->public_key.size())}, Field{"hardware_backed", log::num(true)});
        return (*key)->public_key;
      }
      const std::string error = key.error().to_string();
      const auto marker = marker_of(s);
      if (marker && *marker) {
        // The file is still accessible, so the failure is not treated as a lost key and nothing is
        // replaced.
        if (tpm->wrapped_key_accessible()) {
          KLOG_EVENT(log::Level::Error, kIdentityTarget, "TPM key access failed and marker is set - NOT falling back",
                     Field{"error", log::display(error)}, Field{"marker", log::str(**marker)});
          return std::nullopt;
        }
        clear_stale_marker(s, "get_public_key", **marker);
        // generate_key imports through the wrapper again, writing a new wrapped file, so the key
        // returned below is a new identity.
        auto regenerated = generate_key();
        if (!regenerated) {
          KLOG_EVENT(log::Level::Error, kIdentityTarget, "Self-heal failed: could not regenerate key",
                     Field{"error", log::display(regenerated.error().to_string())});
          return std::nullopt;
        }
        KLOG_INFO(kIdentityTarget, "Self-healed: new TPM-backed key generated after stale marker (get_public_key)");
        // Read from the newly written file.
        auto pub = tpm->wrapped_public_key();
        if (!pub) return std::nullopt;
        return *pub;
      }
      KLOG_EVENT(log::Level::Warn, kIdentityTarget, "TPM key access failed, trying software", Field{"error", log::display(error)});
    } else {
      KLOG_DEBUG(kIdentityTarget, "TPM key file does not exist, skipping TPM access");
    }
  }
  auto guard = s.software_signer.read();
  if (!guard) return std::nullopt;
  const auto& software = **guard;
  // A marker without a working wrapped key means the seed is not in memory, so there is no key to
  // return.
  if (software.hardware_marker) {
    KLOG_EVENT(log::Level::Warn, kIdentityTarget, "get_public_key called but hardware marker is set - use hardware path instead",
               Field{"alias", log::str(software.alias)}, Field{"marker", log::str(*software.hardware_marker)});
    return std::nullopt;
  }
  if (!software.signing_key) return std::nullopt;
  return software.signing_key->public_key;
}

// Follows the same decision order as get_public_key, but reports each refusal as an error:
// hardware_error when the file is still accessible, hardware_not_available when regeneration
// fails.
Result<crypto::Ed25519Signature, KeyringError> MutableEd25519Signer::sign(std::span<const std::uint8_t> data) {
  State& s = *state_;
  if (auto* tpm = s.tpm_signer.get()) {
    if (tpm->check_wrapped_key_file()) {
      auto sig = tpm->sign_with_wrapped_key(data);
      if (sig) {
        KLOG_EVENT(log::Level::Debug, kIdentityTarget, "Signed with TPM-backed Ed25519 key",
                   Field{"data_len", log::num(data.size())}, Field{"sig_len", log::num(sig->size())},
                   Field{"hardware_backed", log::num(true)});
        return sig;
      }
      const std::string error = sig.error().to_string();
      const auto marker = marker_of(s);
      if (marker && *marker) {
        if (tpm->wrapped_key_accessible()) {
          KLOG_EVENT(log::Level::Error, kIdentityTarget, "TPM signing failed and marker is set - NOT falling back",
                     Field{"error", log::display(error)}, Field{"marker", log::str(**marker)});
          return make_err(
              KeyringError::hardware_error(fmt::format("TPM key access failed (marker={}): {}", **marker, error)));
        }
        clear_stale_marker(s, "sign", **marker);
        auto regenerated = generate_key();
        if (!regenerated) {
          KLOG_EVENT(log::Level::Error, kIdentityTarget, "Self-heal failed: could not regenerate key",
                     Field{"error", log::display(regenerated.error().to_string())});
          return make_err(KeyringError::hardware_not_available(
              fmt::format("Hardware key lost and regeneration failed: {}", regenerated.error().to_string())));
        }
        KLOG_INFO(kIdentityTarget, "Self-healed: new TPM-backed key generated after stale marker (sign)");
        // Only one retry is made with the regenerated key; if it fails, the error is returned.
        auto retry = tpm->sign_with_wrapped_key(data);
        if (!retry) {
          return make_err(KeyringError::hardware_error(
              fmt::format("Sign failed after key regeneration: {}", retry.error().to_string())));
        }
        return retry;
      }
      KLOG_EVENT(log::Level::Warn, kIdentityTarget, "TPM signing failed, trying software", Field{"error", log::display(error)});
    } else {
      KLOG_DEBUG(kIdentityTarget, "TPM key file does not exist, skipping TPM sign");
    }
  }
  auto guard = s.software_signer.read();
  if (!guard) return make_err(KeyringError::platform_error(std::string(kLockPoisoned)));
  const auto& software = **guard;
  // Reached when the wrapped file is missing or fails to sign and the marker is still set, for
  // example because its lock was poisoned during clear_stale_marker.
  if (software.hardware_marker) {
    KLOG_EVENT(log::Level::Error, kIdentityTarget,
               "Software fallback attempted but hardware marker is set - key is secured by hardware",
               Field{"marker", log::str(*software.hardware_marker)});
    return make_err(KeyringError::hardware_error(fmt::format(
        "Key is secured by hardware key (marker={}) but hardware access failed", *software.hardware_marker)));
  }
  // The error quotes the alias.
  if (!software.signing_key) return make_err(KeyringError::key_not_found(software.alias));
  return software.signing_key->sign(data);
}

// Clears memory first, then the wrapped file, then the software key file. Once the lock is held,
// every failure is only logged and success is returned.
Result<void, KeyringError> MutableEd25519Signer::clear_key() {
  State& s = *state_;
  KLOG_INFO(kIdentityTarget, "MutableEd25519Signer::clear_key - clearing key");
  {
    auto guard = s.software_signer.write();
    if (!guard) return make_err(KeyringError::platform_error(std::string(kLockPoisoned)));
    (*guard)->clear_key();
  }
  if (auto* tpm = s.tpm_signer.get()) {
    auto deleted = tpm->delete_wrapped_key();
    if (deleted) {
      KLOG_INFO(kIdentityTarget, "TPM-backed Ed25519 key deleted");
    } else {
      KLOG_EVENT(log::Level::Warn, kIdentityTarget, "Failed to delete TPM-backed key",
                 Field{"error", log::display(deleted.error().to_string())});
    }
  }
  // The recorded path is the file this signer loaded or wrote; the environment is asked only
  // when there is none (value_or would ask it, and log and create directories, every time).
  const auto recorded = key_path();
  // When this signer has recorded no path, the path from resolve_key_dir is used instead.
  const fs::path path = recorded ? *recorded : resolve_key_dir();
  struct stat st {};
  // A stat failure for any reason, not only a missing file, counts as nothing to delete.
  if (::stat(path.c_str(), &st) != 0) {
    KLOG_EVENT(log::Level::Debug, kIdentityTarget, "No persisted key file to delete", Field{"path", log::str(path.string())});
    KLOG_DEBUG(kIdentityTarget, "Key cleared from memory (no persisted key to delete)");
    return {};
  }
  // unlink, not remove: a directory standing where the key file should be is not ours to delete.
  if (::unlink(path.c_str()) != 0) {
    // errno is read at once, before logging can change it.
    const std::string error = os_error_text(std::error_code(errno, std::generic_category()));
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "Failed to delete key file", Field{"path", log::str(path.string())},
               Field{"error", log::display(error)});
    const auto failure = KeyringError::storage_failed(fmt::format("Failed to delete key file: {}", error));
    KLOG_EVENT(log::Level::Warn, kIdentityTarget, "Key cleared from memory but failed to delete from storage",
               Field{"error", log::display(failure.to_string())});
    // Still returns success; the storage error is built only to be logged.
    return {};
  }
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "Deleted persisted key file", Field{"path", log::str(path.string())});
  KLOG_INFO(kIdentityTarget, "Key cleared from memory and deleted from storage");
  return {};
}

std::optional<fs::path> MutableEd25519Signer::key_path() const {
  auto guard = state_->key_path.read();
  // nullopt is returned both when no path was recorded and when the lock is poisoned.
  if (!guard) return std::nullopt;
  return **guard;
}

std::optional<SecretBytes> MutableEd25519Signer::get_seed() const {
  auto guard = state_->software_signer.read();
  if (!guard) return std::nullopt;
  const auto& software = **guard;
  // While a marker is set the seed lives only in the wrapped file, so there is nothing to hand
  // out.
  if (software.hardware_marker) {
    KLOG_EVENT(log::Level::Warn, kIdentityTarget, "get_seed: hardware marker set, cannot access seed from software",
               Field{"marker", log::str(*software.hardware_marker)});
    return std::nullopt;
  }
  if (!software.signing_key) return std::nullopt;
  // The caller gets its own copy, which it must wipe or drop itself.
  return software.signing_key->seed.clone();
}

// has_key may rename a rejected file on disk. hardware_backed reports hardware_available, not
// whether a usable TPM holds the key.
std::string MutableEd25519Signer::diagnostics() {
  const bool hardware = hardware_available();
  const auto path = key_path();
  const std::string path_text = path ? path->string() : std::string();
  return fmt::format(
      "MutableEd25519Signer diagnostics:\n- alias: {}\n- has_key: {}\n- hardware_backed: {} - {}\n- storage_path: {}\n"
      "- KAVRO_KEY_PATH: {}\n- KAVRO_DATA_DIR: {}",
      state_->alias(), has_key() ? "true" : "false", hardware ? "true" : "false",
      hardware ? "ENABLED (AES-256-GCM via TPM-derived key)" : "DISABLED (TPM not available or initialization failed)",
      log::debug_option(path ? &path_text : nullptr), env_debug("KAVRO_KEY_PATH"), env_debug("KAVRO_DATA_DIR"));
}

}  // namespace kavro::keyring
