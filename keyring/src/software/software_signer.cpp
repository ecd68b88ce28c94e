/*
 * Keeps one ECDSA P-256 private scalar per alias in a file named <alias>.p256.key under a key
 * directory, written as raw bytes with mode 0600. open_software_signer loads that file when it
 * holds a valid 32-byte scalar; otherwise it draws and writes a new one. It then derives the
 * public key and hands both keys to a SoftwareSigner. The signer signs with the in-memory scalar,
 * reports a software attestation naming the file, and can delete the file; generate_key generates
 * nothing, because opening has already persisted a key.
 */
#include "kavro/keyring/software_signer.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kavro/common/files.hpp"
#include "kavro/common/log.hpp"
#include "kavro/crypto/random.hpp"

namespace kavro::keyring {
namespace {

constexpr std::string_view kTarget = "kavro_keyring::software";
namespace fs = std::filesystem;

log::Field alias_field(const std::string& alias) { return {"alias", log::str(alias)}; }
log::Field path_field(const fs::path& p) { return {"key_path", log::str(p.string())}; }

// Draws scalars until one lies in [1, n).
Result<SecretBytes, KeyringError> fresh_scalar() {
  // At most 128 candidates are drawn. An empty draw ends the loop at once, and both that case and
  // 128 rejected candidates return the same key_generation_failed error.
  for (int attempt = 0; attempt < 128; ++attempt) {
    SecretBytes candidate = crypto::random_secret(32);
    if (candidate.empty()) break;
    if (crypto::p256_is_valid_scalar(candidate.expose())) return candidate;
  }
  return make_err(KeyringError::key_generation_failed("operating system random source failed"));
}

}  // namespace

SoftwareSigner::SoftwareSigner(std::string alias, fs::path key_path, SecretBytes secret,
                               crypto::P256PublicKey public_key)
    : alias_(std::move(alias)), key_path_(std::move(key_path)), secret_(std::move(secret)), public_key_(public_key) {}

Result<Bytes, KeyringError> SoftwareSigner::public_key() const { return Bytes(public_key_.begin(), public_key_.end()); }

Result<Bytes, KeyringError> SoftwareSigner::sign(const Bytes& data) const {
  // Signing uses only the scalar held in memory and never rereads the key file, so a file deleted
  // or replaced after opening does not change the signatures.
  auto sig = crypto::p256_sign_deterministic(secret_, data);
  if (!sig) return make_err(KeyringError::signing_failed("ECDSA P-256 signing failed"));
  return Bytes(sig->begin(), sig->end());
}

Result<PlatformAttestation, KeyringError> SoftwareSigner::attestation() const {
  PlatformAttestation::Software s;
  s.key_derivation = "random";
  s.storage = "file:" + key_path_.string();
  s.security_warning = "SOFTWARE_ONLY: No hardware binding available. Private key stored on disk without encryption.";
  return PlatformAttestation{s};
}

// The challenge is not used: the result is the same fixed software attestation that attestation()
// returns.
Result<PlatformAttestation, KeyringError> SoftwareSigner::attestation_with_challenge(const Bytes&) const {
  return attestation();
}

Result<void, KeyringError> SoftwareSigner::generate_key(const KeyGenConfig& config) const {
  if (config.require_hardware)
    return make_err(KeyringError::hardware_error("Hardware required but SoftwareSigner has no hardware support"));
  // Nothing is generated here. The key is already on disk because open_software_signer wrote it,
  // so this only checks require_hardware and logs.
  KLOG_EVENT(log::Level::Info, kTarget, "Software key already generated and persisted", alias_field(config.alias),
             path_field(key_path_));
  return {};
}

Result<bool, KeyringError> SoftwareSigner::key_exists(const std::string& alias) const {
  if (alias == alias_) return true;
  struct stat st {};
  return ::stat(key_path_.c_str(), &st) == 0;
}

Result<void, KeyringError> SoftwareSigner::delete_key(const std::string& alias) const {
  if (alias != alias_) return make_err(KeyringError::key_not_found(alias));
  struct stat st {};
  // A missing file counts as already deleted and succeeds; so does a remove that returns false
  // without an error because the file vanished in between.
  if (::stat(key_path_.c_str(), &st) != 0) return {};
  std::error_code ec;
  if (!fs::remove(key_path_, ec) && ec) {
    return make_err(KeyringError::storage_failed("Failed to delete key file: " + os_error_text(ec)));
  }
  KLOG_EVENT(log::Level::Info, kTarget, "Software key deleted from disk", alias_field(alias_), path_field(key_path_));
  return {};
}

StorageDescriptor SoftwareSigner::storage_descriptor() const {
  return StorageDescriptor{StorageDescriptor::SoftwareFile{key_path_}};
}

Result<std::unique_ptr<SoftwareSigner>, KeyringError> open_software_signer(const std::string& alias,
                                                                           const fs::path& key_dir) {
  // For alias "node" and directory "/keys" this is "/keys/node.p256.key"; the alias is joined as
  // it stands.
  const fs::path key_path = key_dir / (alias + ".p256.key");
  KLOG_EVENT(log::Level::Info, kTarget, "SoftwareSigner: initializing with persistent storage", alias_field(alias),
             path_field(key_path));

  if (key_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(key_path.parent_path(), ec);
    if (ec) {
      const std::string text = "Failed to create key directory: " + os_error_text(ec);
      KLOG_ERROR(kTarget, "{}", text);
      return make_err(KeyringError::storage_failed(text));
    }
  }

  SecretBytes secret;
  struct stat st {};
  // An unreadable file, a file that is not exactly 32 bytes, or a scalar outside [1, n) each leave
  // secret empty after a warning, so the branch below overwrites the file with a new key.
  if (::stat(key_path.c_str(), &st) == 0) {
    auto bytes = read_secret_file(key_path);
    if (!bytes) {
      KLOG_EVENT(log::Level::Warn, kTarget, "SoftwareSigner: failed to read key file, generating new key",
                 alias_field(alias), log::Field{"error", log::display(os_error_text(bytes.error()))});
    } else if (bytes->size() != 32) {
      KLOG_EVENT(log::Level::Warn, kTarget, "SoftwareSigner: invalid key file size, generating new key",
                 alias_field(alias), log::Field{"expected", log::num(32)}, log::Field{"actual", log::num(bytes->size())});
    } else if (!crypto::p256_is_valid_scalar(bytes->expose())) {
      KLOG_EVENT(log::Level::Warn, kTarget, "SoftwareSigner: failed to parse key file, generating new key",
                 alias_field(alias), log::Field{"error", log::display("scalar is zero or not below the group order")});
    } else {
      secret = std::move(*bytes);
      KLOG_EVENT(log::Level::Info, kTarget, "SoftwareSigner: loaded existing key from disk", alias_field(alias),
                 path_field(key_path));
    }
  }

  // secret is empty here only when no usable key was read from disk.
  if (secret.empty()) {
    KLOG_EVENT(log::Level::Info, kTarget, "SoftwareSigner: generating new ECDSA P-256 key", alias_field(alias));
    auto fresh = fresh_scalar();
    if (!fresh) return make_err(fresh.error());
    secret = std::move(*fresh);
    // Replaced through a temporary file and a rename: a crash never leaves a short key file.
    if (auto w = write_file_atomic(key_path, secret.expose(), 0600); !w) {
      // The new scalar is wiped before the error returns, since it was never persisted.
      secret.wipe();
      const std::string text = "Failed to write key file: " + os_error_text(w.error());
      KLOG_ERROR(kTarget, "{}", text);
      return make_err(KeyringError::storage_failed(text));
    }
    // Sets 0600 again after the write; a failure here is only logged, and the signer is still
    // returned.
    if (::chmod(key_path.c_str(), 0600) != 0) {
      KLOG_WARN(kTarget, "Failed to set key file permissions: {}",
                os_error_text(std::error_code(errno, std::generic_category())));
    }
    KLOG_EVENT(log::Level::Info, kTarget, "SoftwareSigner: new key generated and saved to disk", alias_field(alias),
               path_field(key_path));
  }

  // The public key is derived from the scalar rather than stored, so only the 32-byte secret lives
  // on disk.
  auto pub = crypto::p256_public_key(secret);
  if (!pub) return make_err(KeyringError::invalid_key("P-256 public key derivation failed"));
  KLOG_WARN(kTarget, "SoftwareSigner: NO HARDWARE BINDING");
  return std::make_unique<SoftwareSigner>(alias, key_path, std::move(secret), *pub);
}

}  // namespace kavro::keyring
