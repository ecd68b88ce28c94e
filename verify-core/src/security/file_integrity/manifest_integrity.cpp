// The manifest's own integrity: its hash must bind the digests it lists.
#include <memory>
#include <openssl/evp.h>

#include "kavro/common/hex.hpp"
#include "kavro/common/log.hpp"
#include "kavro/core/file_integrity/file_checks.hpp"
#include "text_prefix.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kT = kFileIntegrityTarget;
// A stored hash may carry this tag; the computed one never does.
constexpr std::string_view kPrefix = "sha256:";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 over the digest texts in path order, fed one by one: no paths, no separators.
std::string concatenated_digest_hex(const FileManifest& manifest) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::uint8_t out[32] = {};
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::size_t number = 0;
  for (const auto& [path, digest] : manifest.files) {
    ++number;
    // Only the first three entries are logged, each digest cut to its first 16 characters.
    if (number <= 3) {
      KLOG_DEBUG(kT, "verify_manifest_integrity: hashing file #{}: path='{}', hash='{}'", number, path,
                 detail::first_chars(digest, 16));
    }
    // Once any step fails, later updates are skipped and ok stays false.
    ok = ok && EVP_DigestUpdate(ctx.get(), digest.data(), digest.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1;
  // A failing digest engine must not be mistaken for a match: an empty text equals no stored hash.
  return ok ? to_hex(std::span<const std::uint8_t>(out, sizeof out)) : std::string();
}

}  // namespace

bool verify_manifest_integrity(const FileManifest& manifest) {
  const std::size_t count = manifest.files.size();
  KLOG_INFO(kT, "verify_manifest_integrity: starting with {} files, stored_hash='{}'", count, manifest.manifest_hash);
  // Both checks run before any hashing: an empty manifest or an empty stored hash never passes.
  if (count == 0) {
    KLOG_ERROR(kT, "verify_manifest_integrity: FAILED - manifest has 0 files!");
    return false;
  }
  if (manifest.manifest_hash.empty()) {
    KLOG_ERROR(kT, "verify_manifest_integrity: FAILED - manifest_hash is empty!");
    return false;
  }
  const std::string computed = concatenated_digest_hex(manifest);
  std::string_view stored = manifest.manifest_hash;
  // Strips one leading tag, so "sha256:ab12…" compares as "ab12…" and a bare hex hash compares as
  // is.
  if (stored.starts_with(kPrefix)) stored.remove_prefix(kPrefix.size());
  // The empty check makes a failing digest engine a mismatch even when the stored text is only the
  // prefix, which would otherwise compare equal to an empty computed text.
  const bool matches = !computed.empty() && constant_time_equal(as_bytes(computed), as_bytes(stored));
  KLOG_INFO(kT, "verify_manifest_integrity: hashed {} files, computed='{}', stored='{}', matches={}", count,
            detail::first_chars(computed, 16), detail::first_chars(stored, 16), matches);
  // Only logged; the verdict rests on matches alone.
  if (!matches) {
    KLOG_WARN(kT,
              "verify_manifest_integrity: HASH MISMATCH! This could mean:\n"
              "1. Registry uses different hash algorithm (JSON hash vs concatenated values)\n"
              "2. File ordering differs between registry and local\n"
              "3. Manifest was modified in transit");
  }
  return matches;
}

}  // namespace kavro::core
