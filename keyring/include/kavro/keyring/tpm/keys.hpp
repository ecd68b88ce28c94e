// Keys in the TPM: the storage primary, the ECDSA P-256 signing key and the attestation key,
// and the conversion of the TPM's ECC public areas and ECDSA signatures into plain bytes.
//
// The storage primary is never kept: its template is fixed, so creating it again from the owner
// hierarchy's seed gives the same key each time. Every key is created with an empty
// authorization value, no sensitive data, empty outside info and no creation PCRs.
#pragma once

#include <optional>

#include "kavro/common/poisonable.hpp"
#include "kavro/keyring/signer.hpp"
#include "kavro/keyring/tpm/context.hpp"

namespace kavro::keyring {

// ECC P-256 storage key: restricted decrypt (0x00030072), AES-128-CFB, no scheme.
TPM2B_PUBLIC storage_primary_template();
// ECC P-256 signing key: unrestricted sign (0x00040072), ECDSA with SHA-256.
TPM2B_PUBLIC signing_key_template();
// ECC P-256 attestation key: restricted sign (0x00050072), ECDSA with SHA-256.
TPM2B_PUBLIC attestation_key_template();

// An object the TPM created from a template, not yet loaded: its private area (encrypted under
// the parent) and its public area, as ESAPI returned them.
struct CreatedObject {
  EsysPtr<TPM2B_PRIVATE> private_part;
  EsysPtr<TPM2B_PUBLIC> public_part;
};
// Esys_Create of `tmpl` under `primary`, with the empty inputs described above.
Result<CreatedObject, TssError> create_object(TpmContext& context, ESYS_TR primary, const TPM2B_PUBLIC& tmpl);
// Esys_Load of a created object under `primary`.
Result<TransientHandle, TssError> load_object(TpmContext& context, ESYS_TR primary, const CreatedObject& object);
// Esys_Load of an object kept elsewhere (e.g. in a file) under `primary`.
Result<TransientHandle, TssError> load_object(TpmContext& context, ESYS_TR primary, const TPM2B_PRIVATE& private_part,
                                              const TPM2B_PUBLIC& public_part);

// Esys_CreatePrimary of `tmpl` under the owner hierarchy, loaded.
Result<TransientHandle, TssError> create_primary_object(TpmContext& context, const TPM2B_PUBLIC& tmpl);

// The storage primary under the owner hierarchy, loaded; "Failed to create primary key: {}".
Result<TransientHandle, KeyringError> create_primary_key(TpmContext& context);

// A fresh signing key under `primary`, loaded; "Failed to create signing key: {}" or
// "Failed to load signing key: {}".
Result<TransientHandle, KeyringError> create_tpm_signing_key(TpmContext& context, ESYS_TR primary);

struct AttestationKey {
  TransientHandle handle;
  Bytes public_key;  // 65-byte SEC1 point
};
// A fresh attestation key under `primary`, loaded; "Failed to create AK: {}" or
// "Failed to load AK: {}".
Result<AttestationKey, KeyringError> create_attestation_key(TpmContext& context, ESYS_TR primary);

// 0x04 || X || Y with each coordinate as exactly 32 bytes: a short value is padded with zeros
// on the left, a long one keeps its last 32 bytes. "Expected ECC public key" for other types.
Result<Bytes, KeyringError> tpm_public_to_sec1(const TPMT_PUBLIC& public_area);

// r || s, each as exactly 32 bytes by the rule above; "Unexpected signature type from TPM" for
// anything but ECDSA.
Result<Bytes, KeyringError> tpm_signature_to_bytes(const TPMT_SIGNATURE& signature);

// The one TPM context of a signer, which every command of the signer goes through.
using TpmContextSlot = Poisonable<std::unique_ptr<TpmContext>>;

// Holds the signer's context for a sequence of commands; the hardware errors "Context lock
// poisoned" and "TPM context not initialized" when it cannot be used.
Result<TpmContextSlot::Guard, KeyringError> lock_tpm_context(TpmContextSlot& context);

// The signing-key slot of a TPM signer: its context and the cached handle of its signing key.
struct SigningKeySlot {
  TpmContextSlot& context;
  Poisonable<std::optional<ESYS_TR>>& key_handle;
};

// The cached signing key, or a new one created under a fresh primary (which is flushed again)
// and cached. Concurrent first uses create one key: the cache is checked again once the
// context lock is held.
Result<ESYS_TR, KeyringError> ensure_signing_key(SigningKeySlot slot);

}  // namespace kavro::keyring
