#include "kavro/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <memory>

#include "kavro/common/process_state.hpp"

namespace kavro::crypto {
namespace {

// RFC 5869 written out over HMAC-SHA256 instead of OpenSSL's HKDF KDF: that one refuses an
// info longer than its fixed buffer (a few KiB), while HKDF itself has no such limit and the
// named-key derivation takes the caller's info of any length.

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

constexpr std::size_t kHashLen = 32;

EVP_MAC* hmac() {
  // Fetched once and kept for the process: a fetch per derivation costs more than the derivation.
  static constinit ProcessValue<EVP_MAC*> mac;
  return mac.get([] { return EVP_MAC_fetch(nullptr, "HMAC", nullptr); });
}

// HMAC-SHA256 under `key` over the concatenation of `parts`, into `out` (32 bytes).
bool hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::uint8_t* out) {
  EVP_MAC* mac = hmac();
  if (!mac) return false;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return false;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  static const std::uint8_t kEmpty = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) return false;
  for (const auto& p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) return false;
  }
  std::size_t written = 0;
  return EVP_MAC_final(ctx.get(), out, &written, kHashLen) == 1 && written == kHashLen;
}

}  // namespace

std::optional<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                       std::span<const std::uint8_t> info, std::size_t length) {
  if (length == 0 || length > 255 * kHashLen) return std::nullopt;
  // Extract. An empty salt is HashLen zero bytes, which HMAC pads to the same key as no bytes.
  SecretBytes prk(kHashLen);
  if (!hmac_sha256(salt, {ikm}, prk.expose_mut().data())) return std::nullopt;
  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  SecretBytes out(length);
  SecretBytes block(kHashLen);
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < length; ++i) {
    const std::array<std::uint8_t, 1> counter{i};
    const std::span<const std::uint8_t> previous = i == 1 ? std::span<const std::uint8_t>{} : block.expose();
    SecretBytes next(kHashLen);
    if (!hmac_sha256(prk.expose(), {previous, info, counter}, next.expose_mut().data())) return std::nullopt;
    block = std::move(next);
    const std::size_t take = std::min(kHashLen, length - done);
    std::copy_n(block.expose().begin(), take, out.expose_mut().begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  return out;
}

}  // namespace kavro::crypto
