// The EVM wallet's primitives: a secp256k1 key derived from the 32-byte wallet seed, its
// public key, EVM addresses (plain and EIP-55), and recoverable ECDSA signatures over hashes
// the caller computed. All functions are pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavro/common/secret_bytes.hpp"

namespace kavro::crypto {

inline constexpr std::size_t kSecp256k1SeedBytes = 32;
inline constexpr std::size_t kSecp256k1HashBytes = 32;

using Secp256k1PublicKey = std::array<std::uint8_t, 65>;         // 0x04 || X || Y
using EvmAddress = std::array<std::uint8_t, 20>;
using RecoverableSignature = std::array<std::uint8_t, 65>;       // r || s || recovery id

// HKDF-SHA256 salt and info that turn a seed into the wallet key. The wallet seed made from the
// identity key uses the same pair, and the wallet description names both.
inline constexpr std::string_view kEvmKeySalt = "MELON-pocket-k3";
inline constexpr std::string_view kEvmKeyInfo = "secp256k1-evm-signing-key";

// A secret scalar known to be valid. Its public point is computed only when asked for: signing
// does not need it, and computing it costs about half a signature.
struct EvmSigningKey {
  SecretBytes secret;  // 32-byte big-endian scalar, 1 <= k < n
};

// HKDF-SHA256(salt, seed, info) read as the scalar. nullopt when the seed is not 32 bytes or
// the derived bytes are 0 or not below the group order (about 2^-128).
std::optional<EvmSigningKey> derive_evm_signing_key(const SecretBytes& seed);

// A signing key from a 32-byte big-endian scalar; nullopt unless 1 <= k < n.
std::optional<EvmSigningKey> evm_signing_key_from_scalar(const SecretBytes& scalar);

// k·G, uncompressed.
std::optional<Secp256k1PublicKey> evm_public_key(const EvmSigningKey& key);

// The public key of the key derived from `seed`.
std::optional<Secp256k1PublicKey> secp256k1_public_key(const SecretBytes& seed);

// Last 20 bytes of Keccak-256(X || Y). The first byte of the key is not examined and the
// point is not checked to lie on the curve.
EvmAddress evm_address(std::span<const std::uint8_t, 65> public_key) noexcept;

// "0x" and 40 hex digits, letters capitalised where EIP-55 says so.
std::string eip55_checksum(std::span<const std::uint8_t, 20> address);
std::string evm_address_checksummed(std::span<const std::uint8_t, 65> public_key);

// Deterministic (RFC 6979, HMAC-SHA256) low-s ECDSA over the 32 bytes as given; the last byte
// is the bare recovery id 0..3. nullopt only if signing fails (r or s of 0).
std::optional<RecoverableSignature> sign_secp256k1_prehash(const EvmSigningKey& key,
                                                          std::span<const std::uint8_t, 32> hash);

// The signer's public key from r || s || v with v a recovery id (0..3) or the legacy 27..30.
// nullopt when v is out of range, r or s is not in [1, n), the nonce point does not exist,
// s is above n/2, or the signature does not verify under the recovered key.
std::optional<Secp256k1PublicKey> recover_secp256k1_public_key(std::span<const std::uint8_t, 32> hash,
                                                               std::span<const std::uint8_t, 65> signature);

}  // namespace kavro::crypto
