// Stand-ins for the TPM's part of a wrapped key file, for tests of everything around it, and
// the RFC 8032 section 7.1 test 1 key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavro/crypto/random.hpp"
#include "kavro/keyring/tpm_wrapped_ed25519_signer.hpp"
#include "tpm_fixture.hpp"

namespace kavro::test {

inline constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kRfcEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
    "4655141438e7a100b";

// Like a TPM: fresh blobs of fixed sizes and a new random 64-byte "signature" per import.
inline keyring::TpmWrappingMaterialSource fake_tpm() {
  return [](const std::string&) -> Result<keyring::TpmWrappingMaterial, keyring::KeyringError> {
    keyring::TpmWrappingMaterial m;
    m.private_blob = {0x01, 0x02, 0x03, 0x04, 0x05};
    m.public_blob = {0x09, 0x08, 0x07};
    m.signature = crypto::random_secret(64);
    return m;
  };
}

// A machine without a TPM.
inline keyring::TpmWrappingMaterialSource no_tpm() {
  return [](const std::string&) -> Result<keyring::TpmWrappingMaterial, keyring::KeyringError> {
    return make_err(keyring::KeyringError::hardware_error("Failed to create TPM context: no TPM device"));
  };
}

// The first recorded event whose message contains `text`.
inline std::optional<LogRecord> logged(std::string_view text) {
  for (auto& r : LogRecorder::records())
    if (r.message.find(text) != std::string::npos) return r;
  return std::nullopt;
}

}  // namespace kavro::test
