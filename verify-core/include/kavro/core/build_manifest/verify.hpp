// The hybrid check of a build manifest: Ed25519 over the canonical payload, then ML-DSA-65
// over the payload followed by the Ed25519 signature, then the extras validator if any.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/build_manifest/manifest.hpp"
#include "kavro/core/error.hpp"
#include "kavro/keyring/errors.hpp"

namespace kavro::core {

struct BuildManifestKeys {
  std::array<std::uint8_t, 32> ed25519{};  // RFC 8032 encoding
  std::vector<std::uint8_t> mldsa;         // must be the 1952-byte encoded key; tested by the check
};

// Accepts the manifest (and returns it, all ten members) or rejects it with an
// IntegrityError naming the failed check; a registered extras validator's own error is
// returned unchanged.
Result<BuildManifest, VerifyError> verify_build_manifest(std::span<const std::uint8_t> manifest_json,
                                                         const BuildPrimitive& expected, const BuildManifestKeys& keys);

// The two signature checks with their errors in the key-custody error type: true or false,
// or InvalidPublicKey / InvalidSignature when the key or the signature cannot be used.
Result<bool, keyring::CryptoError> ed25519_verify(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature);
// ML-DSA-65, pure, empty context.
Result<bool, keyring::CryptoError> mldsa65_verify(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature);

}  // namespace kavro::core
