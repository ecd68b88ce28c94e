// The one TPM signature a TPM-backed blob store derives its keys from.
#include <openssl/crypto.h>

#include "kavro/common/log.hpp"
#include "kavro/keyring/tpm/context.hpp"
#include "kavro/keyring/tpm/digest_signing.hpp"
#include "kavro/keyring/tpm/keys.hpp"
#include "kavro/keyring/tpm_blob_storage.hpp"

namespace kavro::keyring {
namespace {

constexpr std::string_view kTarget = "kavro_keyring::storage::tpm";
// The fixed message whose signature is the key material (48 ASCII bytes).
constexpr std::string_view kKeyMaterialMessage = "PLUME-RdxQuietJarLedgerBox-OWL-Fin-Trajectory-j2";

KeyringError hw(std::string message) { return KeyringError::hardware_error(std::move(message)); }

// The storage primary with AES-256 (not 128) as its symmetric definition.
Result<TransientHandle, KeyringError> create_aes256_primary(TpmContext& context) {
  TPM2B_PUBLIC tmpl = storage_primary_template();
  tmpl.publicArea.parameters.eccDetail.symmetric.keyBits.aes = 256;
  auto primary = create_primary_object(context, tmpl);
  if (!primary) {
    KLOG_ERROR(kTarget, "Failed to create TPM primary key: {}", primary.error().text());
    return make_err(hw("Failed to create primary key: " + primary.error().text()));
  }
  return std::move(primary).value();
}

}  // namespace

Result<SecretBytes, KeyringError> make_tpm_storage_signature() {
  auto context = create_tpm_context();
  if (!context) return make_err(std::move(context).error());
  TpmContext& ctx = **context;

  auto primary = create_aes256_primary(ctx);
  if (!primary) return make_err(std::move(primary).error());
  auto key = create_tpm_signing_key(ctx, primary->get());
  if (!key) {
    // The error's detail names the failed step; the log line names it its own way and carries
    // only the TPM's reason.
    constexpr std::string_view kLoadPrefix = "Failed to load signing key: ";
    constexpr std::string_view kCreatePrefix = "Failed to create signing key: ";
    const std::string_view detail = key.error().message;
    const bool load_failed = detail.starts_with(kLoadPrefix);
    const std::string_view prefix = load_failed ? kLoadPrefix : kCreatePrefix;
    const std::string_view reason = detail.starts_with(prefix) ? detail.substr(prefix.size()) : detail;
    KLOG_ERROR(kTarget, "{}: {}", load_failed ? "Failed to load TPM signing key" : "Failed to create TPM signing key",
               reason);
    return make_err(std::move(key).error());
  }

  TPM2B_DIGEST digest{};
  if (!sha256_tpm_digest(kKeyMaterialMessage.data(), kKeyMaterialMessage.size(), digest)) {
    return make_err(hw("Failed to create TPM digest: SHA-256 failed"));
  }
  // The null scheme lets the key's own scheme (ECDSA with SHA-256) apply.
  auto signed_ok = sign_tpm_digest(ctx, key->get(), digest, SignScheme::KeyDefault);
  if (!signed_ok) {
    KLOG_ERROR(kTarget, "Failed to sign with TPM key: {}", signed_ok.error().text());
    return make_err(hw("Failed to sign challenge: " + signed_ok.error().text()));
  }
  const EsysPtr<TPMT_SIGNATURE> signature = std::move(signed_ok).value();
  auto bytes = tpm_signature_to_bytes(*signature);
  OPENSSL_cleanse(signature.get(), sizeof(TPMT_SIGNATURE));
  if (!bytes) return make_err(std::move(bytes).error());
  SecretBytes material(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());

  // The signing key first, then the primary; the context flushes whatever a failure left.
  (void)key->flush();
  (void)primary->flush();
  return material;
}

}  // namespace kavro::keyring
