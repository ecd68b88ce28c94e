// The TPM-wrapped identity key file: import (needs the TPM once), load (needs no TPM), check
// and delete.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <utility>

#include "kavro/common/files.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/process_state.hpp"
#include "kavro/crypto/aes_gcm.hpp"
#include "kavro/crypto/random.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm_wrapped_ed25519_signer.hpp"
#include "kavro/keyring/tpm_wrapped_key_file.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using log::Field;

constexpr std::string_view kTarget = "kavro_keyring::platform::tpm::wrapping";

// Guards g_source_override, which is read by current_source and replaced by the test setter.
constinit ProcessLock g_source_mutex{AcrossFork::Hold};
// Empty unless a test installs a source; empty means the real TPM source is used.
TpmWrappingMaterialSource g_source_override;

// Returns a copy taken under the lock, so the source is called with the lock already released.
TpmWrappingMaterialSource current_source() {
  std::lock_guard lock(g_source_mutex);
  if (g_source_override) return g_source_override;
  return &create_tpm_wrapping_material;
}

// Reads errno at once, before a later call can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Any stat failure, such as a permission error, counts as absent.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Moves a file aside under the first free name "<file>.rejected", "<file>.rejected.1", ...
// without replacing anything, so that a file we cannot read is never destroyed.
Result<fs::path, std::error_code> rename_aside(const fs::path& file) {
  std::error_code ec;
  // Tries up to 100 names: .rejected, then .rejected.1 through .rejected.99.
  for (int i = 0; i < 100; ++i) {
    fs::path target = file;
    target += i == 0 ? std::string(".rejected") : fmt::format(".rejected.{}", i);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting a name that is already taken.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    ec = last_error();
    // Any error other than a taken name ends the search at once.
    if (ec.value() != EEXIST) return make_err(ec);
  }
  // Every name was taken, so the last EEXIST error is returned.
  return make_err(ec);
}

}  // namespace

namespace testing {
void set_tpm_wrapping_material_source(TpmWrappingMaterialSource source) {
  TpmWrappingMaterialSource previous;  // released after the lock, whatever its captures do then
  std::lock_guard lock(g_source_mutex);
  // The old source is moved into previous and released only after the lock is let go.
  previous = std::exchange(g_source_override, std::move(source));
}
// Drops the cached key, so the next load reads and unwraps the file again.
void forget_cached_key(TpmWrappedEd25519Signer& signer) { signer.replace_cache(nullptr); }
}  // namespace testing

TpmWrappedEd25519Signer::TpmWrappedEd25519Signer(fs::path key_path, std::string alias)
    : key_path_(std::move(key_path)), alias_(std::move(alias)) {}

Result<std::unique_ptr<TpmWrappedEd25519Signer>, KeyringError> TpmWrappedEd25519Signer::create(std::string alias,
                                                                                               const fs::path& dir) {
  // For example, alias "node" gives dir/node.ed25519.tpm.
  fs::path key_path = dir / (alias + ".ed25519.tpm");
  KLOG_EVENT(log::Level::Info, kTarget, "TpmWrappedEd25519Signer::new", Field{"alias", log::str(alias)},
             Field{"key_path", log::str(key_path.string())});
  // Only the parent directories are made here; the key file is written later by an import.
  if (const fs::path parent = key_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      const std::string text = fmt::format("Failed to create key directory: {}", os_error_text(ec));
      KLOG_ERROR(kTarget, "{}", text);
      return make_err(KeyringError::storage_failed(text));
    }
  }
  return std::unique_ptr<TpmWrappedEd25519Signer>(
      new TpmWrappedEd25519Signer(std::move(key_path), std::move(alias)));
}

void TpmWrappedEd25519Signer::replace_cache(std::shared_ptr<const Ed25519Key> key) {
  std::shared_ptr<const Ed25519Key> old;
  {
    std::lock_guard lock(cache_mutex_);
    // Swapped under the lock, so a reader sees either the old key or the new one.
    old = std::exchange(cache_, std::move(key));
  }
  // `old` is released here, outside the lock; its seed is wiped with its last holder.
}

Result<void, KeyringError> TpmWrappedEd25519Signer::import_wrapped_key(std::span<const std::uint8_t> seed) {
  KLOG_EVENT(log::Level::Info, kTarget, "Importing Ed25519 key with TPM wrapping (GENESIS)",
             Field{"alias", log::str(alias_)}, Field{"key_len", log::num(seed.size())});
  const auto already_there = [this] {
    return KeyringError::storage_failed(fmt::format(
        "Key already exists at {}. Use delete_key() first to avoid accidental identity loss.", key_path_.string()));
  };
  // Refuses early if the file exists; the exclusive create below covers a file that appears after
  // this check.
  if (path_exists(key_path_)) return make_err(already_there());
  if (seed.size() != crypto::kEd25519SeedBytes) {
    return make_err(KeyringError::invalid_key(
        fmt::format("Ed25519 key must be {} bytes, got {}", crypto::kEd25519SeedBytes, seed.size())));
  }
  // The key is built before any TPM work, so a seed that cannot make a key fails without calling
  // the source.
  auto key = Ed25519Key::from_seed(seed);
  if (!key) return make_err(KeyringError::hardware_error("Failed to build Ed25519 key from seed"));

  KLOG_EVENT(log::Level::Info, kTarget, "GENESIS: Creating new TPM signing key for AES derivation",
             Field{"alias", log::str(alias_)});
  // The source's signature serves as the key material, and its private and public blobs are stored
  // in the file.
  auto material = current_source()(alias_);
  if (!material) return make_err(std::move(material).error());

  // The same signature bytes are stored in the file, so a load derives the same key without the
  // TPM.
  const SecretBytes wrapping_key = derive_wrapping_key(material->signature.expose());
  if (wrapping_key.size() != crypto::kAesGcmKeyBytes) {
    return make_err(KeyringError::hardware_error("Failed to create AES cipher: key derivation failed"));
  }
  KLOG_EVENT(log::Level::Info, kTarget,
             "GENESIS: TPM signing key created and AES key derived (signature stored for future loads)",
             Field{"alias", log::str(alias_)}, Field{"private_blob_len", log::num(material->private_blob.size())},
             Field{"public_blob_len", log::num(material->public_blob.size())},
             Field{"signature_len", log::num(material->signature.size())});

  // A fresh random nonce for each import.
  std::array<std::uint8_t, crypto::kAesGcmNonceBytes> nonce{};
  if (!crypto::random_bytes(nonce)) {
    return make_err(KeyringError::hardware_error("AES encryption failed: random source failed"));
  }
  auto sealed = crypto::aes256_gcm_seal(wrapping_key, nonce, seed);
  if (!sealed) return make_err(KeyringError::hardware_error(fmt::format("AES encryption failed: {}", sealed.error())));
  // The signature is written into the key_material slot that load_wrapped_key derives from.
  const SecretBytes image = encode_wrapped_key_file(material->private_blob, material->public_blob,
                                                    material->signature.expose(), nonce, *sealed);

  // Published with link(2): a file that appeared since the check above is never replaced.
  WriteStage stage = WriteStage::Create;
  // Writes with mode 0600; stage records which step failed, and that chooses the error text.
  auto written = create_file_exclusive(key_path_, image.expose(), 0600, &stage);
  if (!written) {
    const std::string text = (stage == WriteStage::Publish ? "Failed to rename temp key file: "
                                                            : "Failed to write encrypted key: ") +
                             os_error_text(written.error());
    KLOG_ERROR(kTarget, "{}", text);
    return make_err(KeyringError::storage_failed(text));
  }
  // Success with false means the file already existed, so the same error as the early check is
  // returned.
  if (!*written) return make_err(already_there());

  // The key is cached only after the file has been written.
  replace_cache(std::make_shared<const Ed25519Key>(std::move(*key)));
  KLOG_EVENT(log::Level::Info, kTarget, "Ed25519 key encrypted with TPM-derived key (signing key persisted)",
             Field{"alias", log::str(alias_)}, Field{"file_size", log::num(image.size())});
  return {};
}

Result<std::shared_ptr<const Ed25519Key>, KeyringError> TpmWrappedEd25519Signer::load_wrapped_key() {
  {
    std::lock_guard lock(cache_mutex_);
    // A cached key is returned without touching the file.
    if (cache_) return cache_;
  }
  auto file = read_secret_file(key_path_);
  if (!file) {
    const std::string text = fmt::format("Failed to read encrypted key: {}", os_error_text(file.error()));
    KLOG_ERROR(kTarget, "{}", text);
    return make_err(KeyringError::storage_failed(text));
  }
  auto parts = parse_wrapped_key_file(file->expose());
  if (!parts) return make_err(KeyringError::storage_failed(std::move(parts).error()));

  KLOG_EVENT(log::Level::Debug, kTarget, "Deriving AES key from stored signature (no TPM access needed)",
             Field{"alias", log::str(alias_)}, Field{"signature_len", log::num(parts->key_material.size())});
  // Derived from the stored material alone; no TPM is involved.
  const SecretBytes wrapping_key = derive_wrapping_key(parts->key_material);
  KLOG_EVENT(log::Level::Debug, kTarget, "AES key derived from stored signature", Field{"alias", log::str(alias_)});
  if (wrapping_key.size() != crypto::kAesGcmKeyBytes) {
    return make_err(KeyringError::hardware_error("Failed to create AES cipher: key derivation failed"));
  }
  // GCM checks the tag, so a wrong wrapping key or altered bytes both fail here.
  auto seed = crypto::aes256_gcm_open(wrapping_key, parts->nonce, parts->sealed);
  if (!seed) {
    KLOG_EVENT(log::Level::Error, kTarget, fmt::format("AES decryption failed (wrong TPM?): {}", seed.error()),
               Field{"alias", log::str(alias_)});
    return make_err(KeyringError::hardware_error(
        fmt::format("AES decryption failed (key may be bound to different TPM): {}", seed.error())));
  }
  // A correctly authenticated payload must still be exactly one Ed25519 seed long.
  if (seed->size() != crypto::kEd25519SeedBytes) {
    return make_err(KeyringError::storage_failed(
        fmt::format("Invalid decrypted key size: expected {}, got {}", crypto::kEd25519SeedBytes, seed->size())));
  }
  auto key = Ed25519Key::from_seed(seed->expose());
  if (!key) return make_err(KeyringError::hardware_error("Failed to build Ed25519 key from seed"));
  auto shared = std::make_shared<const Ed25519Key>(std::move(*key));
  // Cached, so later calls skip the file and the derivation.
  replace_cache(shared);
  return shared;
}

bool TpmWrappedEd25519Signer::check_wrapped_key_file() {
  if (!path_exists(key_path_)) return false;
  std::array<char, 4> head{};
  {
    const int fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC);
    // An unreadable or short file counts as present here; load_wrapped_key then reports the real
    // error.
    if (fd < 0) return true;  // left for the load to judge
    ssize_t got = 0;
    while (got < 4) {
      const ssize_t n = ::read(fd, head.data() + got, 4 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    ::close(fd);
    if (got < 4) return true;
  }
  // Only the current magic passes; "TPM1" and any other head are moved aside.
  if (std::string_view(head.data(), 4) == "TPM2") return true;

  KLOG_EVENT(log::Level::Warn, kTarget, "Legacy TPM key format detected - will auto-migrate on next import",
             Field{"alias", log::str(alias_)}, Field{"path", log::str(key_path_.string())});
  // Renamed aside rather than deleted: a header damaged on disk must not destroy the only copy
  // of the identity. The next import finds the name free either way.
  auto moved = rename_aside(key_path_);
  if (!moved) {
    KLOG_EVENT(log::Level::Error, kTarget, "Failed to delete legacy TPM key file for migration",
               Field{"alias", log::str(alias_)}, Field{"error", log::display(os_error_text(moved.error()))});
  } else {
    KLOG_EVENT(log::Level::Info, kTarget, "Unrecognised TPM key file kept aside", Field{"alias", log::str(alias_)},
               Field{"path", log::str(moved->string())});
  }
  // False whether or not the rename succeeded, so the caller treats the key as missing.
  return false;
}

Result<void, KeyringError> TpmWrappedEd25519Signer::delete_wrapped_key() {
  KLOG_EVENT(log::Level::Info, kTarget, "Deleting TPM-wrapped Ed25519 key", Field{"alias", log::str(alias_)});
  // Cleared first, so even if the unlink fails, the next load reads the file again instead of
  // using the cache.
  replace_cache(nullptr);
  // A file that is already gone is not an error.
  if (path_exists(key_path_) && ::unlink(key_path_.c_str()) != 0) {
    const std::string text = fmt::format("Failed to delete encrypted key file: {}", os_error_text(last_error()));
    KLOG_WARN(kTarget, "{}", text);
    return make_err(KeyringError::storage_failed(text));
  }
  KLOG_EVENT(log::Level::Info, kTarget, "TPM-wrapped Ed25519 key deleted", Field{"alias", log::str(alias_)});
  return {};
}

bool TpmWrappedEd25519Signer::wrapped_key_accessible() {
  // Load may return the cached key without reading the file again.
  if (!check_wrapped_key_file()) return false;
  auto key = load_wrapped_key();
  if (key) {
    KLOG_EVENT(log::Level::Debug, kTarget, "TPM key accessibility check: PASSED", Field{"alias", log::str(alias_)});
    return true;
  }
  KLOG_EVENT(log::Level::Warn, kTarget, "TPM key accessibility check: FAILED (file exists but cannot decrypt)",
             Field{"alias", log::str(alias_)}, Field{"error", log::display(key.error().to_string())});
  return false;
}

bool TpmWrappedEd25519Signer::held_by_usable_tpm() {
  // A file that cannot be loaded fails before any TPM check is made.
  if (!check_wrapped_key_file() || !load_wrapped_key()) return false;
  // Without a device node there is no TPM to ask, and nothing worth an error line.
  if (!is_tpm_device_present().has_hardware) return false;
  // The file can be read without the TPM that made it (its key material is stored in it), so
  // only a TPM that still loads the wrapping key shows that the key is bound to this machine.
  auto file = read_secret_file(key_path_);
  // Read again for its blobs, because the cached key does not keep them.
  if (!file) return false;
  auto parts = parse_wrapped_key_file(file->expose());
  if (!parts) return false;
  // Asks this machine's TPM whether it still loads the wrapping key from the stored blobs.
  auto held = check_tpm_holds_wrapping(parts->private_blob, parts->public_blob);
  if (!held) {
    KLOG_EVENT(log::Level::Warn, kTarget, "TPM-wrapped key is not held by this machine's TPM",
               Field{"alias", log::str(alias_)}, Field{"error", log::display(held.error().to_string())});
    return false;
  }
  return true;
}

Result<crypto::Ed25519PublicKey, KeyringError> TpmWrappedEd25519Signer::wrapped_public_key() {
  // Goes through the cache, so only the first call reads the file.
  auto key = load_wrapped_key();
  if (!key) return make_err(std::move(key).error());
  return (*key)->public_key;
}

Result<crypto::Ed25519Signature, KeyringError> TpmWrappedEd25519Signer::sign_with_wrapped_key(
    std::span<const std::uint8_t> data) {
  auto key = load_wrapped_key();
  if (!key) return make_err(std::move(key).error());
  // Signs in software with the unwrapped Ed25519 key; the TPM takes no part in signing.
  return (*key)->sign(data);
}

}  // namespace kavro::keyring
