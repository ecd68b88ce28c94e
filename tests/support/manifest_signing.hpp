// Signs build manifests for tests with this project's Ed25519 and deterministic ML-DSA-65.
// Header-only: only the suites that link the verification core include it.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavro/common/base64.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/core/build_manifest/manifest.hpp"
#include "kavro/crypto/ed25519.hpp"
#include "kavro/crypto/mldsa.hpp"
#include "kavro/crypto/mldsa_signing.hpp"

namespace kavro::test {

// Placeholders a manifest text carries where the signatures go.
inline constexpr std::string_view kClassicalPlaceholder = "@CLASSICAL@";
inline constexpr std::string_view kPqcPlaceholder = "@PQC@";

// A signature member with both placeholders, ready to paste into a manifest text.
inline std::string placeholder_signature_member() {
  return R"("signature":{"classical":"@CLASSICAL@","classical_algorithm":"Ed25519",)"
         R"("pqc":"@PQC@","pqc_algorithm":"ML-DSA-65","key_id":"test-key-1"})";
}

class ManifestSigner {
 public:
  // Seeds of 32 equal bytes, so that fixtures are reproducible.
  explicit ManifestSigner(std::uint8_t ed25519_seed_byte = 0x01, std::uint8_t mldsa_seed_byte = 0x02)
      : ed_seed_(std::vector<std::uint8_t>(32, ed25519_seed_byte)) {
    auto pub = crypto::ed25519_public_key(ed_seed_);
    auto pair = crypto::mldsa::keygen_from_seed(SecretBytes(std::vector<std::uint8_t>(32, mldsa_seed_byte)));
    if (!pub || !pair) throw std::runtime_error("test keys");
    ed_public_ = *pub;
    mldsa_ = std::move(*pair);
  }

  const crypto::Ed25519PublicKey& ed25519_public_key() const { return ed_public_; }
  const crypto::mldsa::PublicKey& mldsa_public_key() const { return mldsa_.public_key; }

  std::vector<std::uint8_t> classical_signature(const std::vector<std::uint8_t>& payload) const {
    auto sig = crypto::ed25519_sign(ed_seed_, payload);
    if (!sig) throw std::runtime_error("ed25519 sign");
    return {sig->begin(), sig->end()};
  }

  // ML-DSA-65 over payload || classical signature, deterministic (zero randomness).
  std::vector<std::uint8_t> pqc_signature(const std::vector<std::uint8_t>& payload,
                                          const std::vector<std::uint8_t>& classical) const {
    std::vector<std::uint8_t> message = payload;
    message.insert(message.end(), classical.begin(), classical.end());
    const std::array<std::uint8_t, crypto::mldsa::kRandomnessBytes> zero{};
    auto sig = crypto::mldsa::sign(mldsa_.secret_key, message, {}, zero);
    if (!sig) throw std::runtime_error("mldsa sign");
    return {sig->begin(), sig->end()};
  }

  // Reads `text` (which carries the two placeholders), computes its canonical payload and
  // returns the text with the placeholders replaced by the base64 signatures.
  std::string sign(std::string text) const {
    const auto parsed = core::read_build_manifest(as_bytes(text));
    if (!parsed) throw std::runtime_error("fixture does not parse: " + parsed.error());
    const auto payload = core::build_signing_payload(*parsed);
    const auto classical = classical_signature(payload);
    const auto pqc = pqc_signature(payload, classical);
    replace(text, kClassicalPlaceholder, base64_encode(classical));
    replace(text, kPqcPlaceholder, base64_encode(pqc));
    return text;
  }

  static void replace(std::string& text, std::string_view from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("placeholder missing");
    text.replace(at, from.size(), to);
  }

 private:
  SecretBytes ed_seed_;
  crypto::Ed25519PublicKey ed_public_{};
  crypto::mldsa::KeyPair mldsa_;
};

}  // namespace kavro::test
