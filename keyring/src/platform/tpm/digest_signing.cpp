/*
 * Hashes data with SHA-256 into a TPM digest buffer, and has the TPM sign such a digest with a
 * loaded key inside a temporary encrypted session, returning the TPM-allocated signature.
 */
#include "kavro/keyring/tpm/digest_signing.hpp"

#include <openssl/evp.h>

namespace kavro::keyring {

bool sha256_tpm_digest(const void* data, std::size_t len, TPM2B_DIGEST& out) {
  unsigned int digest_len = 0;
  if (EVP_Digest(data, len, out.buffer, &digest_len, EVP_sha256(), nullptr) != 1) return false;
  out.size = static_cast<UINT16>(digest_len);
  return true;
}

Result<EsysPtr<TPMT_SIGNATURE>, TssError> sign_tpm_digest(TpmContext& context, ESYS_TR key,
                                                         const TPM2B_DIGEST& digest, SignScheme scheme) {
  // Any scheme other than EcdsaSha256 passes the null scheme, so the key's own scheme applies.
  TPMT_SIG_SCHEME sig_scheme{};
  if (scheme == SignScheme::EcdsaSha256) {
    sig_scheme.scheme = TPM2_ALG_ECDSA;
    sig_scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  } else {
    sig_scheme.scheme = TPM2_ALG_NULL;
  }
  // An empty hashcheck ticket in the null hierarchy, which marks a digest the TPM did not compute
  // itself.
  TPMT_TK_HASHCHECK ticket{};
  ticket.tag = TPM2_ST_HASHCHECK;
  ticket.hierarchy = TPM2_RH_NULL;

  EsysPtr<TPMT_SIGNATURE> signature;
  auto signed_ok = run_with_null_auth_session(context, [&](TpmContext& c) {
    TPMT_SIGNATURE* out = nullptr;
    const TSS2_RC rc =
        Esys_Sign(c.esys(), key, c.shandle1(), c.shandle2(), c.shandle3(), &digest, &sig_scheme, &ticket, &out);
    // Stored even on failure, so any output the call allocated is still freed.
    signature.reset(out);
    return rc;
  });
  if (!signed_ok) return make_err(signed_ok.error());
  return signature;
}

}  // namespace kavro::keyring
