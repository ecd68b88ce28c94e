// The agent's Ed25519 identity key.
//
// The key is held in one of two ways: hardware-secured, with the seed only in the TPM-wrapped
// key file "<data dir>/<alias>.ed25519.tpm" and a marker "HARDWARE_SECURED:<8 hex digits>" in
// memory; or in software, with the seed in memory and in a plain 32-byte key file. Every
// operation tries the wrapped key first, never falls back to the software key while the marker
// is set, and repairs a marker whose wrapped key can no longer be read by generating a new key
// (the agent's identity then changes).
//
// Every operation may be called from any thread; the signer guards its own state. Seeds live
// only in SecretBytes and are wiped when replaced, cleared or released.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/crypto/ed25519.hpp"
#include "kavro/keyring/errors.hpp"

namespace kavro::keyring {

class MutableEd25519Signer;
namespace testing {
void poison_lock(MutableEd25519Signer& signer, const std::string& lock);
void forget_wrapped_key_cache(MutableEd25519Signer& signer);
}

class MutableEd25519Signer {
 public:
  // Loads the stored wrapped key, else the stored software key, logging what it finds. Never
  // fails: when nothing can be loaded the signer holds no key.
  explicit MutableEd25519Signer(std::string alias);
  ~MutableEd25519Signer();
  MutableEd25519Signer(MutableEd25519Signer&&) noexcept;
  MutableEd25519Signer& operator=(MutableEd25519Signer&&) noexcept;
  MutableEd25519Signer(const MutableEd25519Signer&) = delete;
  MutableEd25519Signer& operator=(const MutableEd25519Signer&) = delete;

  // Takes 32 bytes as the new seed, replacing any key: wrapped by the TPM when that works,
  // else kept in memory and written to the software key file. A failed write of that file is
  // logged, not returned: the key still works for this process.
  Result<void, KeyringError> import_key(std::span<const std::uint8_t> seed);
  // import_key with 32 fresh random bytes.
  Result<void, KeyringError> generate_key();
  bool has_key();
  std::optional<crypto::Ed25519PublicKey> get_public_key();
  Result<crypto::Ed25519Signature, KeyringError> sign(std::span<const std::uint8_t> data);
  // Wipes the key in memory and deletes both key files as far as the file system allows;
  // fails only on a poisoned lock.
  Result<void, KeyringError> clear_key();
  // The software key file's path once a load or a write has recorded it.
  std::optional<std::filesystem::path> key_path() const;
  // Where the software key file lives: $KAVRO_KEY_PATH as it stands, else
  // $KAVRO_DATA_DIR/<alias>.key, else <user data>/kavro-verify/<alias>.key, else ./<alias>.key.
  std::filesystem::path resolve_key_dir() const;
  // Seven lines describing the signer's state and settings; no secret is included.
  std::string diagnostics();
  // A copy of the software seed; none while the key is hardware-secured or absent.
  std::optional<SecretBytes> get_seed() const;
  // Whether the TPM-wrapped form could be set up at construction. It can on every machine (the
  // wrapper needs no TPM until an import), so this says nothing about where the key is.
  bool hardware_available() const noexcept;
  // Whether the key is, at this moment, held in its TPM-wrapped form by a TPM this machine can
  // use: the wrapped key is the one in use and the TPM loads the key that wrapped it. This is
  // what "hardware-backed" means for the agent identity key. May send commands to the TPM.
  bool is_hardware_backed();
  // The 32-byte wallet seed kept encrypted beside the identity key, made on the first call for
  // its directory: HKDF-SHA256 of the software seed, or random while the key is hardware-secured.
  // First creations are serialised per directory in the process, and published on disk only
  // where no seed is yet, so two callers never receive two seeds and a seed is never replaced.
  // None (with the reason logged) when there is no identity key or no seed can be had.
  std::optional<SecretBytes> get_wallet_seed();

  struct State;

 private:
  friend void testing::poison_lock(MutableEd25519Signer&, const std::string&);
  friend void testing::forget_wrapped_key_cache(MutableEd25519Signer&);
  std::unique_ptr<State> state_;
};

namespace testing {
// Marks the signer's in-memory key lock ("software_signer") or path lock ("key_path")
// poisoned, as an exception inside a writer would. For tests only.
void poison_lock(MutableEd25519Signer& signer, const std::string& lock);
// Empties the cache of the signer's wrapper (see tpm_wrapped_ed25519_signer.hpp).
void forget_wrapped_key_cache(MutableEd25519Signer& signer);
}  // namespace testing

}  // namespace kavro::keyring
