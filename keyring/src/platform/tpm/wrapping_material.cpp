// The TPM's part of a wrapped key file.
#include "kavro/keyring/tpm_wrapped_ed25519_signer.hpp"

namespace kavro::keyring {

// Stand-in until the TPM context and key layer is in this build: every import falls back to
// the software key, as on a machine without a TPM. Loading existing wrapped files works.
Result<TpmWrappingMaterial, KeyringError> create_tpm_wrapping_material(const std::string&) {
  return make_err(KeyringError::hardware_error("Failed to create TPM context: TPM support is not in this build"));
}

}  // namespace kavro::keyring
