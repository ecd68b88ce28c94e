#include "kavro/crypto/secp256k1.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <memory>

#include "kavro/common/hex.hpp"
#include "kavro/common/process_state.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "kavro/crypto/keccak.hpp"
#include "kavro/crypto/random.hpp"

namespace kavro::crypto {
namespace {

// libsecp256k1 aborts the process on an API misuse unless told otherwise; every input here is
// checked first, and should one slip through the call must fail, never stop the host.
void ignore_illegal_argument(const char*, void*) {}

struct ContextFree {
  void operator()(secp256k1_context* c) const noexcept { secp256k1_context_destroy(c); }
};

// One context for the process: creating one precomputes tables, and a context that is never
// changed after set-up may be used from any number of threads at once.
const secp256k1_context* context() {
  static constinit ProcessValue<std::unique_ptr<secp256k1_context, ContextFree>> ctx;
  return ctx.get([] {
    std::unique_ptr<secp256k1_context, ContextFree> c(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
    if (!c) return c;
    secp256k1_context_set_illegal_callback(c.get(), ignore_illegal_argument, nullptr);
    // Blinding against side channels; without fresh randomness the context still signs correctly.
    SecretBytes blind = random_secret(32);
    if (blind.size() == 32 && secp256k1_context_randomize(c.get(), blind.expose().data()) != 1) {
      // Randomizing only fails on a malformed blinding value; the context is still usable.
    }
    return c;
  }).get();
}

// The 65-byte uncompressed SEC1 form (0x04 || x || y) that every public key here is handed out in.
std::optional<Secp256k1PublicKey> serialize_uncompressed(const secp256k1_context* ctx, const secp256k1_pubkey& pub) {
  Secp256k1PublicKey out{};
  std::size_t len = out.size();
  if (secp256k1_ec_pubkey_serialize(ctx, out.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<EvmSigningKey> evm_signing_key_from_scalar(const SecretBytes& scalar) {
  const secp256k1_context* ctx = context();
  if (!ctx || scalar.size() != 32) return std::nullopt;
  if (secp256k1_ec_seckey_verify(ctx, scalar.expose().data()) != 1) return std::nullopt;
  return EvmSigningKey{scalar.clone()};
}

std::optional<Secp256k1PublicKey> evm_public_key(const EvmSigningKey& key) {
  const secp256k1_context* ctx = context();
  if (!ctx || key.secret.size() != 32) return std::nullopt;
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx, &pub, key.secret.expose().data()) != 1) return std::nullopt;
  return serialize_uncompressed(ctx, pub);
}

std::optional<EvmSigningKey> derive_evm_signing_key(const SecretBytes& seed) {
  if (seed.size() != kSecp256k1SeedBytes) return std::nullopt;
  const auto okm = hkdf_sha256(as_bytes(kEvmKeySalt), seed.expose(), as_bytes(kEvmKeyInfo), 32);
  if (!okm) return std::nullopt;
  return evm_signing_key_from_scalar(*okm);
}

std::optional<Secp256k1PublicKey> secp256k1_public_key(const SecretBytes& seed) {
  auto key = derive_evm_signing_key(seed);
  if (!key) return std::nullopt;
  return evm_public_key(*key);
}

EvmAddress evm_address(std::span<const std::uint8_t, 65> public_key) noexcept {
  const auto digest = keccak256(public_key.subspan<1>());
  EvmAddress address{};
  std::copy(digest.end() - address.size(), digest.end(), address.begin());
  return address;
}

std::string evm_address_checksummed(std::span<const std::uint8_t, 65> public_key) {
  return eip55_checksum(evm_address(public_key));
}

std::string eip55_checksum(std::span<const std::uint8_t, 20> address) {
  const std::string lower = to_hex(address);
  const auto check = keccak256(as_bytes(lower));
  std::string out = "0x";
  out.reserve(2 + lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const std::uint8_t nibble = i % 2 == 0 ? check[i / 2] >> 4 : check[i / 2] & 0x0f;
    const char c = lower[i];
    out += (c >= 'a' && c <= 'f' && nibble >= 8) ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::optional<RecoverableSignature> sign_secp256k1_prehash(const EvmSigningKey& key,
                                                          std::span<const std::uint8_t, 32> hash) {
  const secp256k1_context* ctx = context();
  if (!ctx || key.secret.size() != 32) return std::nullopt;
  secp256k1_ecdsa_recoverable_signature sig;
  // A null nonce function selects RFC 6979 with HMAC-SHA256; the result is already low-s,
  // with the recovery id adjusted to match.
  if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), key.secret.expose().data(), nullptr, nullptr) != 1)
    return std::nullopt;
  RecoverableSignature out{};
  int recid = 0;
  if (secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig) != 1 || recid < 0 ||
      recid > 3)
    return std::nullopt;
  out[64] = static_cast<std::uint8_t>(recid);
  return out;
}

std::optional<Secp256k1PublicKey> recover_secp256k1_public_key(std::span<const std::uint8_t, 32> hash,
                                                               std::span<const std::uint8_t, 65> signature) {
  const secp256k1_context* ctx = context();
  if (!ctx) return std::nullopt;
  int recid = signature[64];
  if (recid >= 27) recid -= 27;
  if (recid > 3) return std::nullopt;

  // Parsing refuses r or s not below n; recovery refuses zeros and an x + n beyond the field.
  secp256k1_ecdsa_recoverable_signature rsig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, signature.data(), recid) != 1)
    return std::nullopt;
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(ctx, &pub, &rsig, hash.data()) != 1) return std::nullopt;
  // Recovery accepts a high s; the plain verification that follows does not, which makes a
  // malleated copy of a signature recover to nothing instead of to the same address.
  secp256k1_ecdsa_signature plain;
  if (secp256k1_ecdsa_recoverable_signature_convert(ctx, &plain, &rsig) != 1 ||
      secp256k1_ecdsa_verify(ctx, &plain, hash.data(), &pub) != 1)
    return std::nullopt;
  return serialize_uncompressed(ctx, pub);
}

}  // namespace kavro::crypto
