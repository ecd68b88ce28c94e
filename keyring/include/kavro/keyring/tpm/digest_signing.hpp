// Signing with a loaded TPM key: the TPM never sees the data, only its SHA-256 digest, and the
// key is unrestricted, so the null hash-check ticket is what it accepts.
#pragma once

#include <cstddef>

#include "kavro/keyring/tpm/context.hpp"

namespace kavro::keyring {

// The SHA-256 of `len` bytes at `data` into `out`; false only when OpenSSL fails.
[[nodiscard]] bool sha256_tpm_digest(const void* data, std::size_t len, TPM2B_DIGEST& out);

// The scheme a signature asks for: ECDSA with SHA-256 named outright, or the null scheme, which
// lets the key's own scheme apply.
enum class SignScheme { EcdsaSha256, KeyDefault };

// Esys_Sign of `digest` with `key`, in a null-auth session. The caller clears the signature
// when it is key material.
Result<EsysPtr<TPMT_SIGNATURE>, TssError> sign_tpm_digest(TpmContext& context, ESYS_TR key,
                                                         const TPM2B_DIGEST& digest, SignScheme scheme);

}  // namespace kavro::keyring
