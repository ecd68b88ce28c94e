// The inside of MutableEd25519Signer, shared by the files of src/identity.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavro/common/log.hpp"
#include "kavro/keyring/ed25519_key.hpp"
#include "kavro/keyring/mutable_ed25519_signer.hpp"
#include "kavro/common/poisonable_rw_lock.hpp"
#include "kavro/keyring/tpm_wrapped_ed25519_signer.hpp"

namespace kavro::keyring {

inline constexpr std::string_view kIdentityTarget = "kavro_keyring::software";
inline constexpr std::string_view kLockPoisoned = "Lock poisoned";

// The in-memory key state. The steps below run under the write lock of the signer.
struct Ed25519SoftwareSigner {
  std::optional<Ed25519Key> signing_key;
  std::string alias;
  // Set while the seed lives only in the wrapped file; then `signing_key` is empty.
  std::optional<std::string> hardware_marker;

  Result<void, KeyringError> import_key_to_memory(std::span<const std::uint8_t> seed);
  void set_hardware_marker(std::string_view fingerprint);
  void clear_hardware_marker();
  void clear_key();
};

struct MutableEd25519Signer::State {
  std::unique_ptr<TpmWrappedEd25519Signer> tpm_signer;  // fixed for the signer's life
  PoisonableRwLock<Ed25519SoftwareSigner> software_signer;
  PoisonableRwLock<std::optional<std::filesystem::path>> key_path;

  std::string alias() const;
  void record_key_path(const std::filesystem::path& path);
};

enum class PersistOutcome { Written, NotWritten };
Result<PersistOutcome, KeyringError> persist_key(MutableEd25519Signer& signer, MutableEd25519Signer::State& state);

enum class LoadOutcome { Loaded, NothingFound };
// Reads the software key file into memory (the wrapped file is tried by the caller first).
Result<LoadOutcome, KeyringError> load_software_key_file(MutableEd25519Signer& signer,
                                                         MutableEd25519Signer::State& state,
                                                         SecretBytes& loaded_seed);

// An environment variable in the debug form of an optional text: Some("value") or None.
std::string env_debug(const char* name);
// An environment variable that holds valid UTF-8 (the empty value included), else nullptr.
const char* env_utf8(const char* name);

}  // namespace kavro::keyring
