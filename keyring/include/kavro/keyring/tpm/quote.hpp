// TPM evidence: an attestation key (AK) cached per signer, a quote of PCRs 0-7 of the SHA-256
// bank over a nonce, the PCR values, and the endorsement-key certificate from NV storage.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "kavro/keyring/signer.hpp"
#include "kavro/keyring/tpm/context.hpp"
#include "kavro/keyring/tpm/signer.hpp"

namespace kavro::keyring {

// NV index of the ECC NIST P-256 EK certificate (TCG EK credential profile).
inline constexpr TPM2_HANDLE kEkCertificateNvIndex = 0x01C0000A;
// The largest nonce a quote takes (the size of TPM2B_DATA).
inline constexpr std::size_t kMaxQualifyingData = 64;

struct AttestationKeyCopy {
  ESYS_TR handle;
  Bytes public_key;
};

struct QuoteParts {
  Bytes quoted;     // TPMS_ATTEST in TPM wire encoding, no size prefix
  Bytes signature;  // r || s
  std::uint8_t pcr_selection = 0xFF;
  Bytes qualifying_data;
};

// The TPM form of PlatformAttestation for `signer`, bound to `challenge` when one is given
// (otherwise to 32 random bytes). Never fails; a part that cannot be had is left out with a
// WARN line. Takes the signer's context lock up to three separate times.
PlatformAttestation full_attestation(const TpmSigner& signer, const std::optional<Bytes>& challenge);

// The signer's cached AK, or a new one created under a fresh primary (flushed again) and cached.
Result<AttestationKeyCopy, KeyringError> get_or_create_attestation_key(const TpmSigner& signer);

// Quotes PCRs 0-7 (SHA-256) with the AK over the challenge, or over 32 random bytes.
Result<QuoteParts, KeyringError> generate_quote(TpmContext& context, const AttestationKeyCopy& ak,
                                                const std::optional<Bytes>& challenge);

// PCRs 0-7 of the SHA-256 bank, keyed by their position in the TPM's answer.
Result<std::map<std::uint8_t, Bytes>, KeyringError> read_pcrs(TpmContext& context);

// The EK certificate exactly as stored in NV index 0x01C0000A, read in chunks of 1024 bytes
// with owner authorization.
Result<Bytes, KeyringError> read_ek_certificate(TpmContext& context);

}  // namespace kavro::keyring
