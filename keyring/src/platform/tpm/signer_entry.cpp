#include "kavro/keyring/factory.hpp"
#include "kavro/keyring/platform.hpp"

namespace kavro::keyring {

// Stand-in until the TPM signer lands: a machine with a TPM device node falls back to the
// software signer through the factory's usual warning.
Result<SharedSigner, KeyringError> create_tpm_signer(const std::string&) {
  if (!detect_tpm().present) return make_err(KeyringError::hardware_not_available("No TPM 2.0 found"));
  return make_err(KeyringError::hardware_error("TPM signer not available in this build"));
}

}  // namespace kavro::keyring
