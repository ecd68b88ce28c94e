// The byte layout of the TPM-wrapped identity key file "<alias>.ed25519.tpm".
//
//   offset        length  content (integers are u32 little-endian)
//   0             4       "TPM2"
//   4             4       format version, 2
//   8             4       P
//   12            P       TPM private blob of the signing key (private area contents)
//   12+P          4       Q
//   16+P          Q       TPM public blob (the signing key's TPMT_PUBLIC, marshalled)
//   16+P+Q        4       S
//   20+P+Q        S       key material: the TPM's ECDSA signature r || s (S = 64 when written)
//   20+P+Q+S      12      AES-256-GCM nonce
//   32+P+Q+S      ..      ciphertext of the 32-byte seed, then the 16-byte tag, to the end
//
// The AES key is HKDF-SHA256 (no salt) over the key material with info "aes-256-gcm-key", so
// reading needs no TPM. The blobs are kept for every key but never read back.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"

namespace kavro::keyring {

inline constexpr std::uint32_t kWrappedKeyFileVersion = 2;
inline constexpr std::size_t kWrappedKeyMinPayload = 12 + 16;  // nonce and tag

// Views into the bytes of one file; valid while those bytes are.
struct WrappedKeyFileParts {
  std::span<const std::uint8_t> private_blob;
  std::span<const std::uint8_t> public_blob;
  std::span<const std::uint8_t> key_material;
  std::span<const std::uint8_t> nonce;
  std::span<const std::uint8_t> sealed;  // ciphertext then tag
};

// Checks the layout in a fixed order and names the first thing wrong, e.g.
// "TPM file too short: 10 bytes" or "TPM file truncated (signature data)".
Result<WrappedKeyFileParts, std::string> parse_wrapped_key_file(std::span<const std::uint8_t> file);

// The file image. It carries the key material, so it is held as a secret until written.
SecretBytes encode_wrapped_key_file(std::span<const std::uint8_t> private_blob, std::span<const std::uint8_t> public_blob,
                                    std::span<const std::uint8_t> key_material, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> sealed);

// The AES-256 key that the key material unlocks; empty only when the KDF failed.
SecretBytes derive_wrapping_key(std::span<const std::uint8_t> key_material);

}  // namespace kavro::keyring
