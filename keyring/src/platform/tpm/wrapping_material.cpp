// The TPM's part of a wrapped key file: a fresh ECDSA P-256 signing key under the storage
// primary signs the SHA-256 digest of a fixed message once; its signature becomes the key
// material of the file, and its private and public areas are kept in the file beside it.
#include <openssl/crypto.h>
#include <tss2/tss2_mu.h>

#include <algorithm>
#include <string>

#include "kavro/common/hex.hpp"
#include "kavro/common/log.hpp"
#include "kavro/keyring/tpm/context.hpp"
#include "kavro/keyring/tpm/digest_signing.hpp"
#include "kavro/keyring/tpm/keys.hpp"
#include "kavro/keyring/tpm_wrapped_ed25519_signer.hpp"

namespace kavro::keyring {
namespace {

constexpr std::string_view kTarget = "kavro_keyring::platform::tpm::wrapping";
constexpr std::string_view kSignedMessage = "OTTER-glass-Nib-ferrule-q7";

KeyringError hw(const std::string& text) { return KeyringError::hardware_error(text); }

struct CreatedKey {
  TransientHandle handle;
  std::vector<std::uint8_t> private_blob;
  std::vector<std::uint8_t> public_blob;
};

// Creates the signing key under `primary`, keeps its private area contents and its marshalled
// TPMT_PUBLIC, and loads it.
Result<CreatedKey, KeyringError> create_wrapping_key(TpmContext& context, ESYS_TR primary) {
  auto created = create_object(context, primary, signing_key_template());
  if (!created) return make_err(hw("Failed to create signing key: " + created.error().text()));
  const TPM2B_PRIVATE& priv = *created->private_part;
  const TPM2B_PUBLIC& pub = *created->public_part;

  CreatedKey key;
  key.private_blob.assign(priv.buffer, priv.buffer + std::min<std::size_t>(priv.size, sizeof priv.buffer));
  key.public_blob.resize(sizeof(TPMT_PUBLIC));
  std::size_t written = 0;
  if (const TSS2_RC rc =
          Tss2_MU_TPMT_PUBLIC_Marshal(&pub.publicArea, key.public_blob.data(), key.public_blob.size(), &written);
      rc != TSS2_RC_SUCCESS) {
    return make_err(hw("Failed to marshal public blob: " + TssError{rc}.text()));
  }
  key.public_blob.resize(written);

  auto loaded = load_object(context, primary, *created);
  if (!loaded) return make_err(hw("Failed to load signing key: " + loaded.error().text()));
  key.handle = std::move(loaded).value();
  return key;
}

Result<SecretBytes, KeyringError> sign_fixed_message(TpmContext& context, ESYS_TR key) {
  TPM2B_DIGEST digest{};
  if (!sha256_tpm_digest(kSignedMessage.data(), kSignedMessage.size(), digest)) {
    return make_err(hw("Failed to create digest: SHA-256 failed"));
  }
  auto signed_ok = sign_tpm_digest(context, key, digest, SignScheme::EcdsaSha256);
  if (!signed_ok) return make_err(hw("TPM signing for key derivation failed: " + signed_ok.error().text()));
  const EsysPtr<TPMT_SIGNATURE> signature = std::move(signed_ok).value();
  auto bytes = tpm_signature_to_bytes(*signature);
  // The signature is key material: clear the ESAPI copy before it is freed.
  OPENSSL_cleanse(&signature->signature, sizeof signature->signature);
  if (!bytes) return make_err(std::move(bytes).error());
  SecretBytes material(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return material;
}

void flush_or_warn(TransientHandle& handle, std::string_view what) {
  if (auto flushed = handle.flush(); !flushed) {
    // The context still records it and flushes it again when it closes below.
    KLOG_WARN(kTarget, "TPM: failed to flush {}: {}", what, flushed.error().text());
  }
}

}  // namespace

Result<TpmWrappingMaterial, KeyringError> create_tpm_wrapping_material(const std::string&) {
  auto context = create_tpm_context();
  if (!context) return make_err(std::move(context).error());
  auto primary = create_primary_key(**context);
  if (!primary) return make_err(std::move(primary).error());
  // On any failure below, the handles flush what was created as they go out of scope.
  auto key = create_wrapping_key(**context, primary->get());
  if (!key) return make_err(std::move(key).error());
  auto signature = sign_fixed_message(**context, key->handle.get());
  if (!signature) return make_err(std::move(signature).error());
  flush_or_warn(key->handle, "wrapping signing key");
  flush_or_warn(*primary, "primary key");
  return TpmWrappingMaterial{std::move(key->private_blob), std::move(key->public_blob), std::move(*signature)};
}

Result<void, KeyringError> check_tpm_holds_wrapping(std::span<const std::uint8_t> private_blob,
                                                    std::span<const std::uint8_t> public_blob) {
  TPM2B_PRIVATE priv{};
  if (private_blob.empty() || private_blob.size() > sizeof priv.buffer) {
    return make_err(hw("Wrapped key file: private blob of " + std::to_string(private_blob.size()) + " bytes"));
  }
  priv.size = static_cast<UINT16>(private_blob.size());
  std::copy(private_blob.begin(), private_blob.end(), priv.buffer);
  TPM2B_PUBLIC pub{};
  std::size_t offset = 0;
  if (const TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Unmarshal(public_blob.data(), public_blob.size(), &offset, &pub.publicArea);
      rc != TSS2_RC_SUCCESS || offset != public_blob.size()) {
    return make_err(hw("Wrapped key file: unreadable public blob"));
  }
  pub.size = static_cast<UINT16>(public_blob.size());

  auto context = create_tpm_context();
  if (!context) return make_err(std::move(context).error());
  auto primary = create_primary_key(**context);
  if (!primary) return make_err(std::move(primary).error());
  auto loaded = load_object(**context, primary->get(), priv, pub);
  OPENSSL_cleanse(&priv, sizeof priv);
  if (!loaded) return make_err(hw("Failed to load wrapping key: " + loaded.error().text()));
  flush_or_warn(*loaded, "wrapping signing key");
  flush_or_warn(*primary, "primary key");
  return {};
}

}  // namespace kavro::keyring
