// The software form of the identity key: a file of exactly the 32 seed bytes.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>

#include "identity_state.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/keyring/platform.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using log::Field;

// True whenever stat succeeds, so it reports only that the path exists and can be reached, not
// that it can be read; any stat failure counts as false.
bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// An unset variable and one holding invalid UTF-8 both give nullptr, so every caller treats a
// non-UTF-8 value as unset.
const char* env_utf8(const char* name) {
  const char* v = std::getenv(name);
  return v && is_valid_utf8(v) ? v : nullptr;
}

// Gives "None" when env_utf8 rejects the variable, otherwise formats a copy of its value through
// log::debug_option.
std::string env_debug(const char* name) {
  const char* v = env_utf8(name);
  if (!v) return "None";
  const std::string s(v);
  return log::debug_option(&s);
}

// Gives an empty alias when the read lock cannot be taken, so resolve_key_dir then builds the file
// name ".key".
std::string MutableEd25519Signer::State::alias() const {
  auto guard = software_signer.read();
  return guard ? (*guard)->alias : std::string();
}

// Does nothing when the write lock cannot be taken, leaving the previous path recorded.
void MutableEd25519Signer::State::record_key_path(const fs::path& path) {
  if (auto guard = key_path.write()) **guard = path;
}

// Returns the key file path, not a directory. KAVRO_KEY_PATH is used as the whole path with no
// alias appended; KAVRO_DATA_DIR and the platform directory get "<alias>.key" appended, e.g. alias
// main with KAVRO_DATA_DIR=/srv/k gives /srv/k/main.key.
fs::path MutableEd25519Signer::resolve_key_dir() const {
  const std::string file_name = state_->alias() + ".key";
  if (const char* key_path = env_utf8("KAVRO_KEY_PATH")) {
    fs::path path(key_path);
    KLOG_EVENT(log::Level::Debug, kIdentityTarget, "Using KAVRO_KEY_PATH for key storage",
               Field{"path", log::str(path.string())});
    return path;
  }
  if (const char* data_dir = env_utf8("KAVRO_DATA_DIR")) {
    fs::path path = fs::path(data_dir) / file_name;
    KLOG_EVENT(log::Level::Debug, kIdentityTarget, "Using KAVRO_DATA_DIR for key storage",
               Field{"path", log::str(path.string())});
    return path;
  }
  if (auto data = user_data_dir()) {
    const fs::path dir = *data / "kavro-verify";
    std::error_code ec;
    // A failure here is only logged; the path is still returned, so the error shows up when the
    // file is written.
    fs::create_directories(dir, ec);
    if (ec) {
      KLOG_EVENT(log::Level::Warn, kIdentityTarget, "Failed to create kavro-verify data directory",
                 Field{"error", log::display(os_error_text(ec))}, Field{"path", log::str(dir.string())});
    }
    fs::path path = dir / file_name;
    KLOG_EVENT(log::Level::Debug, kIdentityTarget, "Using platform data dir for key storage",
               Field{"path", log::str(path.string())});
    return path;
  }
  KLOG_WARN(kIdentityTarget, "No suitable data directory found - using current directory");
  return fs::path(".") / file_name;
}

// The path is recorded before the key check, so key_path reflects the resolved location even when
// nothing is written.
Result<PersistOutcome, KeyringError> persist_key(MutableEd25519Signer& signer, MutableEd25519Signer::State& state) {
  const fs::path path = signer.resolve_key_dir();
  state.record_key_path(path);
  auto guard = state.software_signer.read();
  if (!guard) return make_err(KeyringError::platform_error(std::string(kLockPoisoned)));
  const auto& software = **guard;
  // Having no key is not an error: the caller gets NotWritten and no file is touched.
  if (!software.signing_key) {
    KLOG_DEBUG(kIdentityTarget, "No key loaded to persist");
    return PersistOutcome::NotWritten;
  }
  // An empty parent, as for a bare file name in KAVRO_KEY_PATH, means the current directory and is
  // never created.
  if (const fs::path dir = path.parent_path(); !dir.empty() && !status_readable(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      KLOG_EVENT(log::Level::Error, kIdentityTarget, "Failed to create key storage directory",
                 Field{"path", log::str(dir.string())}, Field{"error", log::display(os_error_text(ec))});
      return make_err(KeyringError::storage_failed(fmt::format("Failed to create directory: {}", os_error_text(ec))));
    }
  }
  // A fresh 0600 file replaces the old one in one rename: a crash or a full disk leaves the
  // previous key file whole, never an empty or short one, and a key file that was once
  // readable by others is not reused.
  WriteStage stage = WriteStage::Create;
  auto written = write_file_atomic(path, software.signing_key->seed.expose(), 0600, &stage);
  if (!written) {
    const std::string error = os_error_text(written.error());
    // The stage left by write_file_atomic separates a failure to create the file from a failure
    // during or after writing it, giving two distinct messages.
    if (stage == WriteStage::Create) {
      KLOG_EVENT(log::Level::Error, kIdentityTarget, "Failed to create key file", Field{"path", log::str(path.string())},
                 Field{"error", log::display(error)});
      return make_err(KeyringError::storage_failed(fmt::format("Failed to create key file: {}", error)));
    }
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "Failed to write key file", Field{"path", log::str(path.string())},
               Field{"error", log::display(error)});
    return make_err(KeyringError::storage_failed(fmt::format("Failed to write key file: {}", error)));
  }
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "Persisted Ed25519 key to storage", Field{"path", log::str(path.string())});
  return PersistOutcome::Written;
}

// On success the imported seed is also handed back through loaded_seed; on every other outcome
// loaded_seed is left as it was.
Result<LoadOutcome, KeyringError> load_software_key_file(MutableEd25519Signer& signer,
                                                         MutableEd25519Signer::State& state,
                                                         SecretBytes& loaded_seed) {
  const fs::path path = signer.resolve_key_dir();
  state.record_key_path(path);
  // Any stat failure, not just a missing file, is treated as no file and is not an error.
  if (!status_readable(path)) {
    KLOG_EVENT(log::Level::Debug, kIdentityTarget, "No persisted key file found", Field{"path", log::str(path.string())});
    return LoadOutcome::NothingFound;
  }
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "Found persisted key file, loading...",
             Field{"path", log::str(path.string())});
  // A key file left open to others (an old tool, a copied legacy file) is closed to its owner.
  auto bytes = read_secret_file(path, /*owner_only=*/true);
  if (!bytes) {
    const std::string error = os_error_text(bytes.error());
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "Failed to read key file", Field{"path", log::str(path.string())},
               Field{"error", log::display(error)});
    return make_err(KeyringError::storage_failed(fmt::format("Failed to read key file: {}", error)));
  }
  // Rejects any length other than the 32 seed bytes before import, so a truncated or padded file
  // never reaches the signer.
  if (bytes->size() != crypto::kEd25519SeedBytes) {
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "Invalid key file size (expected 32 bytes)",
               Field{"path", log::str(path.string())}, Field{"len", log::num(bytes->size())});
    return make_err(
        KeyringError::invalid_key(fmt::format("Key file has invalid size: {} (expected 32)", bytes->size())));
  }
  {
    auto guard = state.software_signer.write();
    if (!guard) return make_err(KeyringError::platform_error(std::string(kLockPoisoned)));
    auto imported = (*guard)->import_key_to_memory(bytes->expose());
    if (!imported) return make_err(std::move(imported).error());
    KLOG_EVENT(log::Level::Info, kIdentityTarget, "Successfully loaded persisted Ed25519 key (software-only)",
               Field{"path", log::str(path.string())});
  }
  // Moved only after a successful import, so a failed import leaves loaded_seed unchanged.
  loaded_seed = std::move(*bytes);
  return LoadOutcome::Loaded;
}

}  // namespace kavro::keyring
