// Chooses the platform signer: a TPM signer where a TPM can be used, else the software signer.
#pragma once

#include <memory>
#include <string>

#include "kavro/keyring/signer.hpp"

namespace kavro::keyring {

using SharedSigner = std::shared_ptr<const HardwareSigner>;

Result<SharedSigner, KeyringError> create_platform_signer(const std::string& alias);
Result<SharedSigner, KeyringError> create_hardware_signer(const std::string& alias, bool require_hardware);
Result<SharedSigner, KeyringError> create_software_signer(const std::string& alias, bool require_hardware);

// Builds a TPM signer for `alias` (fails with "Hardware not available: No TPM 2.0 found" when
// no device node is found, or with the error of opening the TPM).
Result<SharedSigner, KeyringError> create_tpm_signer(const std::string& alias);

}  // namespace kavro::keyring
