#include "conformance.hpp"
#include "lib/handle.hpp"

namespace kavro::ffi::conformance {

BackendInfo classify_backend(std::string diagnostics) {
  BackendInfo info;
  // Case-sensitive, in this order: the identity key's diagnostics spell "TPM" and
  // "hardware_backed" otherwise, so only a path or setting shown in them can match.
  if (diagnostics.find("AndroidKeystore") != std::string::npos) info.backend = "AndroidKeystore";
  else if (diagnostics.find("SecureEnclave") != std::string::npos) info.backend = "SecureEnclave";
  else if (diagnostics.find("Tpm") != std::string::npos) info.backend = "TPM";
  else info.backend = "Software";
  info.level = diagnostics.find("HARDWARE") != std::string::npos ? "HARDWARE" : "SOFTWARE_ONLY";
  info.diagnostics = std::move(diagnostics);
  return info;
}

BackendInfo conformance_backend_info(KavroVerifyHandle& handle) {
  return classify_backend(handle.ed25519_signer.diagnostics());
}

}  // namespace kavro::ffi::conformance
