// An Ed25519 seed kept in "<dir>/<alias>.ed25519.tpm", encrypted with AES-256-GCM under a key
// derived from an ECDSA signature that the machine's TPM made once, at import.
//
// The signature is stored in the file (see tpm_wrapped_key_file.hpp), so writing needs the
// TPM and reading does not. Whoever can read the file can recover the seed: the TPM binds the
// key to this machine only in the sense that a new import needs it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/keyring/ed25519_key.hpp"
#include "kavro/keyring/errors.hpp"

namespace kavro::keyring {

// What one TPM session contributes to a wrapped key file.
struct TpmWrappingMaterial {
  std::vector<std::uint8_t> private_blob;  // the signing key's private area contents
  std::vector<std::uint8_t> public_blob;   // its TPMT_PUBLIC in TPM wire format
  SecretBytes signature;                   // r || s over SHA-256("OTTER-glass-Nib-ferrule-q7")
};

// Creates a fresh TPM signing key under the storage primary and has it sign the fixed message;
// both keys are flushed before it returns. Its errors are those of opening the TPM, of the
// primary key, or HardwareError with the text of the step that failed.
Result<TpmWrappingMaterial, KeyringError> create_tpm_wrapping_material(const std::string& alias);

// Whether this machine's TPM loads the signing key of a wrapped key file (its private and public
// blobs) under the storage primary: only a file made with this TPM passes, and only while the
// TPM can be used. Opens a TPM context; its errors are those of the context and the primary key,
// or HardwareError naming the blob or the load that failed.
Result<void, KeyringError> check_tpm_holds_wrapping(std::span<const std::uint8_t> private_blob,
                                                    std::span<const std::uint8_t> public_blob);

using TpmWrappingMaterialSource = std::function<Result<TpmWrappingMaterial, KeyringError>(const std::string& alias)>;

class TpmWrappedEd25519Signer;
namespace testing {
void forget_cached_key(TpmWrappedEd25519Signer& signer);
}

class TpmWrappedEd25519Signer {
 public:
  // Records "<dir>/<alias>.ed25519.tpm" and creates `dir` with its parents. Sends nothing to
  // the TPM, so it succeeds on machines without one.
  static Result<std::unique_ptr<TpmWrappedEd25519Signer>, KeyringError> create(std::string alias,
                                                                               const std::filesystem::path& dir);

  // Wraps a 32-byte seed into a new file. Refuses to replace an existing file.
  Result<void, KeyringError> import_wrapped_key(std::span<const std::uint8_t> seed);
  // The key, from the cache or else decrypted from the file (no TPM command).
  Result<std::shared_ptr<const Ed25519Key>, KeyringError> load_wrapped_key();
  // Whether a file of the current format may be there. A file with another header is renamed
  // to "<file>.rejected" (so the next import can proceed) and the answer is false.
  bool check_wrapped_key_file();
  // Empties the cache (wiping the seed) and removes the file; no file is not an error.
  Result<void, KeyringError> delete_wrapped_key();
  bool wrapped_key_accessible();
  // Whether the key is the wrapped one (the file holds a key that loads) and this machine has a
  // TPM device node whose TPM loads the key that wrapped it. Asks no TPM without a device node.
  bool held_by_usable_tpm();
  Result<crypto::Ed25519PublicKey, KeyringError> wrapped_public_key();
  Result<crypto::Ed25519Signature, KeyringError> sign_with_wrapped_key(std::span<const std::uint8_t> data);

  const std::filesystem::path& key_path() const noexcept { return key_path_; }
  const std::string& alias() const noexcept { return alias_; }

 private:
  friend void testing::forget_cached_key(TpmWrappedEd25519Signer&);
  TpmWrappedEd25519Signer(std::filesystem::path key_path, std::string alias);
  void replace_cache(std::shared_ptr<const Ed25519Key> key);

  std::filesystem::path key_path_;
  std::string alias_;
  std::mutex cache_mutex_;
  // Shared so that a signature in progress keeps its key while another thread replaces the
  // cache; the seed is wiped when the last holder lets go.
  std::shared_ptr<const Ed25519Key> cache_;
};

namespace testing {
// Replaces the TPM step of every later import (an empty function restores the TPM). For tests only; not reachable through the C interface.
void set_tpm_wrapping_material_source(TpmWrappingMaterialSource source);
// Empties the wrapper's cache without touching the file, as a process that has not loaded the
// key yet would see it.
void forget_cached_key(TpmWrappedEd25519Signer& signer);
}  // namespace testing

}  // namespace kavro::keyring
