// The digest that the agent key signs, and the check of a loaded cache against that key.
#include "kavro/common/hex.hpp"
#include "kavro/common/log.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/manifest_cache/signed_manifest_cache.hpp"
#include "kavro/crypto/ed25519.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kT = kManifestCacheTarget;

// Separates this digest from every other message the agent key signs (audit entries,
// attestation challenges). Exactly 24 ASCII bytes; changing it invalidates every cache.
constexpr std::string_view kDigestLabel = "KAVRO-MANIFEST-CACHE-V1:";
static_assert(kDigestLabel.size() == 24);

}  // namespace

std::array<std::uint8_t, 32> manifest_cache_digest(const SignedManifestCache& cache) {
  std::string text(kDigestLabel);
  json::Writer w(text);
  w.begin_object();
  w.key("binary_manifest");
  json::write(w, cache.binary_manifest);
  w.key("function_manifest");
  json::write(w, cache.function_manifest);
  w.key("build_record");
  json::write(w, cache.build_record);
  w.key("cached_at");
  w.i64(cache.cached_at);
  w.key("verify_version");
  w.string(cache.verify_version);
  w.key("target");
  w.string(cache.target);
  w.key("public_key_fingerprint");
  w.string(cache.public_key_fingerprint);
  w.end_object();
  return sha256(as_bytes(text));
}

bool verify_manifest_cache(const SignedManifestCache& cache, std::span<const std::uint8_t> public_key) {
  if (cache.signature.size() != crypto::kEd25519SignatureBytes) {
    KLOG_WARN(kT, "Manifest cache: invalid signature length ({})", cache.signature.size());
    return false;
  }
  // The fingerprint is tested before the key itself, so a cache of another agent is reported
  // as such even when the key handed in is malformed.
  const std::string fingerprint = sha256_hex(public_key);
  if (fingerprint != cache.public_key_fingerprint) {
    KLOG_WARN(kT, "Manifest cache: fingerprint mismatch (expected {}, got {})", cache.public_key_fingerprint,
              fingerprint);
    return false;
  }
  if (public_key.size() != crypto::kEd25519PublicKeyBytes || !crypto::ed25519_point_decompresses(public_key)) {
    const auto reason = public_key.size() != crypto::kEd25519PublicKeyBytes
                            ? fmt::format("Ed25519 public key must be 32 bytes, got {}", public_key.size())
                            : std::string("signature error: Cannot decompress Edwards point");
    KLOG_WARN(kT, "Manifest cache: invalid public key: {}", reason);
    return false;
  }
  const auto digest = manifest_cache_digest(cache);
  const auto verified = crypto::ed25519_verify(public_key, digest, cache.signature);
  if (!verified) {
    KLOG_WARN(kT, "Manifest cache: signature verification failed: {}", verified.error().message);
    return false;
  }
  if (!*verified) {
    KLOG_WARN(kT, "Manifest cache: signature verification failed: {}",
              "signature error: Verification equation was not satisfied");
    return false;
  }
  KLOG_DEBUG(kT, "Manifest cache: signature valid");
  return true;
}

}  // namespace kavro::core
