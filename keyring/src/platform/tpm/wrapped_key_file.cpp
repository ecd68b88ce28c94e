/*
 * Lays out and reads the wrapped key file: the 4-byte magic, a u32 version, then the private blob,
 * public blob and key material, each after a u32 little-endian length, then a 12-byte nonce and
 * the sealed bytes. The parser checks every length against the bytes that remain before slicing,
 * and returns spans that view the input, so the input must outlive them. The encoder writes the
 * same layout into SecretBytes. derive_wrapping_key turns the stored key material into the AES key
 * with HKDF-SHA256.
 */
#include "kavro/keyring/tpm_wrapped_key_file.hpp"

#include <fmt/format.h>

#include <cstring>

#include "kavro/common/hex.hpp"
#include "kavro/crypto/hkdf.hpp"

namespace kavro::keyring {
namespace {

// Current magic; a file starting with kMagicV1 is refused with its own message.
constexpr std::string_view kMagic = "TPM2";
constexpr std::string_view kMagicV1 = "TPM1";
constexpr std::string_view kWrappingInfo = "aes-256-gcm-key";

// Little-endian; the caller must make sure that four bytes exist at at. For example, bytes 01 02
// 00 00 read as 0x0201, which is 513.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Inverse of read_u32, writing exactly four bytes at out.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool starts_with(std::span<const std::uint8_t> b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

Result<WrappedKeyFileParts, std::string> parse_wrapped_key_file(std::span<const std::uint8_t> file) {
  const std::uint64_t len = file.size();
  // 12 bytes cover the magic, the version and the private blob's length field.
  if (len < 12) return make_err(fmt::format("TPM file too short: {} bytes", len));
  if (starts_with(file, kMagicV1)) {
    return make_err(std::string(
        "TPM file format v1 detected. This format has a bug where ECDSA signatures are non-deterministic, causing key "
        "decryption to fail across sessions. Key must be re-imported with v1.2.4+. Delete the existing .tpm file and "
        "re-import the key."));
  }
  if (!starts_with(file, kMagic)) {
    return make_err(std::string(
        "Invalid TPM file magic. Legacy format detected - key must be re-imported. Delete the existing .tpm file and "
        "re-import the key."));
  }
  // The version sits right after the 4-byte magic.
  const std::uint32_t version = read_u32(file, 4);
  if (version != kWrappedKeyFileVersion) {
    return make_err(fmt::format(
        "Unsupported TPM file version: {} (expected {}). Key must be re-imported with the current version.", version,
        kWrappedKeyFileVersion));
  }
  // 64-bit sums of 32-bit lengths cannot overflow, so a length near 2^32 simply fails a check.
  const std::uint64_t p = read_u32(file, 8);
  // Each length is checked before the next field is read. With p = 10, the private data is bytes
  // 12 to 21 and the public length is bytes 22 to 25, so len must be at least 26, which is 16 + p.
  if (len < 12 + p) return make_err(std::string("TPM file truncated (private blob data)"));
  if (len < 16 + p) return make_err(std::string("TPM file truncated (public blob length)"));
  const std::uint64_t q = read_u32(file, 12 + p);
  if (len < 16 + p + q) return make_err(std::string("TPM file truncated (public blob data)"));
  if (len < 20 + p + q) return make_err(std::string("TPM file truncated (signature length)"));
  const std::uint64_t s = read_u32(file, 16 + p + q);
  if (len < 20 + p + q + s) return make_err(std::string("TPM file truncated (signature data)"));
  // Whatever follows the signature is the payload, meaning the nonce plus the sealed bytes.
  const std::uint64_t payload = len - (20 + p + q + s);
  if (payload < kWrappedKeyMinPayload) {
    return make_err(fmt::format("Encrypted data too short: {} bytes (min {})", payload, kWrappedKeyMinPayload));
  }
  WrappedKeyFileParts parts;
  parts.private_blob = file.subspan(12, p);
  parts.public_blob = file.subspan(16 + p, q);
  parts.key_material = file.subspan(20 + p + q, s);
  // The nonce has no length prefix: it is the first 12 payload bytes, and sealed is the rest, from
  // 20 + p + q + s + 12 onward.
  parts.nonce = file.subspan(20 + p + q + s, 12);
  parts.sealed = file.subspan(32 + p + q + s);
  return parts;
}

SecretBytes encode_wrapped_key_file(std::span<const std::uint8_t> private_blob, std::span<const std::uint8_t> public_blob,
                                    std::span<const std::uint8_t> key_material, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> sealed) {
  // 20 bytes are the magic, the version and three length fields. The nonce's size is implied,
  // matching the parser's fixed 12.
  SecretBytes out(20 + private_blob.size() + public_blob.size() + key_material.size() + nonce.size() + sealed.size());
  std::uint8_t* w = out.expose_mut().data();
  const auto put = [&w](std::span<const std::uint8_t> bytes) {
    // Copying is skipped for an empty span, whose data pointer may be null.
    if (!bytes.empty()) std::memcpy(w, bytes.data(), bytes.size());
    w += bytes.size();
  };
  put(as_bytes(kMagic));
  // The comma expression writes the field and then moves the cursor past its four bytes.
  put_u32(w, kWrappedKeyFileVersion), w += 4;
  // Sizes are narrowed to 32 bits to fit the length fields.
  put_u32(w, static_cast<std::uint32_t>(private_blob.size())), w += 4;
  put(private_blob);
  put_u32(w, static_cast<std::uint32_t>(public_blob.size())), w += 4;
  put(public_blob);
  put_u32(w, static_cast<std::uint32_t>(key_material.size())), w += 4;
  put(key_material);
  put(nonce);
  put(sealed);
  return out;
}

SecretBytes derive_wrapping_key(std::span<const std::uint8_t> key_material) {
  // Empty salt and fixed info, so the same key material always gives the same 32-byte key. On
  // failure an empty key is returned, and callers reject it by its size.
  auto key = crypto::hkdf_sha256({}, key_material, as_bytes(kWrappingInfo), 32);
  return key ? std::move(*key) : SecretBytes();
}

}  // namespace kavro::keyring
