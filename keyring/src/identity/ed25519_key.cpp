#include "kavro/keyring/ed25519_key.hpp"

#include "kavro/common/hex.hpp"

namespace kavro::keyring {

std::optional<Ed25519Key> Ed25519Key::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != crypto::kEd25519SeedBytes) return std::nullopt;
  Ed25519Key key{SecretBytes(seed), {}};
  auto pub = crypto::ed25519_public_key(key.seed);
  if (!pub) return std::nullopt;
  key.public_key = *pub;
  return key;
}

Result<crypto::Ed25519Signature, KeyringError> Ed25519Key::sign(std::span<const std::uint8_t> data) const {
  auto sig = crypto::ed25519_sign(seed, data);
  // Only an allocation failure inside OpenSSL gets here.
  if (!sig) return make_err(KeyringError::signing_failed("Ed25519 signing failed"));
  return *sig;
}

std::string Ed25519Key::fingerprint() const { return to_hex(std::span(public_key).first(4)); }

}  // namespace kavro::keyring
