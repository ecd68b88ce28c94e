/*
 * Builds NIST P-256 ECC key templates and creates, loads and converts TPM keys: a storage primary
 * under the owner hierarchy, and a signing key and a restricted attestation key beneath it. Each
 * TPM command runs through run_with_null_auth_session, and each loaded object comes back as a
 * TransientHandle, so failure paths flush it. ensure_signing_key caches one signing key handle in
 * its slot, checks the cache again after taking the context lock, and flushes the primary once the
 * child is loaded. The conversion helpers turn ECC points and ECDSA signatures into fixed-width
 * byte strings.
 */
#include "kavro/keyring/tpm/keys.hpp"

#include <algorithm>

#include "kavro/common/log.hpp"

namespace kavro::keyring {
namespace {

constexpr std::string_view kKeysTarget = "kavro_keyring::platform::tpm::keys";
constexpr std::string_view kTpmTarget = "kavro_keyring::platform::tpm";

constexpr TPMA_OBJECT kStorageAttributes = 0x00030072;      // restricted | decrypt
constexpr TPMA_OBJECT kSigningAttributes = 0x00040072;      // sign
constexpr TPMA_OBJECT kAttestationAttributes = 0x00050072;  // restricted | sign

// Every key here shares the P-256 curve, the SHA-256 name algorithm and a null KDF. Callers vary
// only the attributes, the symmetric definition and the signing scheme.
TPM2B_PUBLIC ecc_template(TPMA_OBJECT attributes, TPMT_SYM_DEF_OBJECT symmetric, TPMT_ECC_SCHEME scheme) {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = attributes;
  t.publicArea.parameters.eccDetail.symmetric = symmetric;
  t.publicArea.parameters.eccDetail.scheme = scheme;
  t.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  t.publicArea.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  return t;  // authPolicy and unique.ecc x and y stay empty
}

TPMT_ECC_SCHEME ecdsa_sha256() {
  TPMT_ECC_SCHEME s{};
  s.scheme = TPM2_ALG_ECDSA;
  s.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  return s;
}

TPMT_SYM_DEF_OBJECT no_symmetric() {
  TPMT_SYM_DEF_OBJECT s{};
  s.algorithm = TPM2_ALG_NULL;
  return s;
}

// Writes exactly 32 bytes. A longer value keeps its last 32 bytes; a shorter one is left-padded
// with zeros, so a 31-byte coordinate gets one leading zero byte.
void append_fixed32(Bytes& out, const std::uint8_t* value, std::size_t len) {
  if (len >= 32) {
    out.insert(out.end(), value + (len - 32), value + len);
  } else {
    out.insert(out.end(), 32 - len, 0);
    out.insert(out.end(), value, value + len);
  }
}

// Creates an object from `tmpl` under `primary` and loads it; of the parts the TPM returns only
// the public one is kept. `after_create` runs between the two commands (a progress line).
struct CreatedAndLoaded {
  // Owns the loaded object; destroying it flushes the object.
  TransientHandle handle;
  EsysPtr<TPM2B_PUBLIC> public_part;
};
// Tells callers which command failed, so the error message can name it.
enum class CreateStep { Create, Load };

// On a load failure the created parts are dropped. The object exists only as the returned blobs,
// so nothing needs flushing.
Result<CreatedAndLoaded, std::pair<CreateStep, TssError>> create_and_load(TpmContext& context, ESYS_TR primary,
                                                                          const TPM2B_PUBLIC& tmpl,
                                                                          const std::function<void()>& after_create) {
  auto created = create_object(context, primary, tmpl);
  if (!created) return make_err(std::pair{CreateStep::Create, created.error()});
  if (after_create) after_create();
  auto loaded = load_object(context, primary, *created);
  if (!loaded) return make_err(std::pair{CreateStep::Load, loaded.error()});
  return CreatedAndLoaded{std::move(loaded).value(), std::move(created->public_part)};
}

}  // namespace

// The storage primary gets AES-128-CFB as its symmetric definition and no signing scheme.
TPM2B_PUBLIC storage_primary_template() {
  TPMT_SYM_DEF_OBJECT aes{};
  aes.algorithm = TPM2_ALG_AES;
  aes.keyBits.aes = 128;
  aes.mode.aes = TPM2_ALG_CFB;
  TPMT_ECC_SCHEME none{};
  none.scheme = TPM2_ALG_NULL;
  return ecc_template(kStorageAttributes, aes, none);
}

TPM2B_PUBLIC signing_key_template() { return ecc_template(kSigningAttributes, no_symmetric(), ecdsa_sha256()); }

TPM2B_PUBLIC attestation_key_template() {
  return ecc_template(kAttestationAttributes, no_symmetric(), ecdsa_sha256());
}

// The sensitive area, outside info and PCR selection are all empty, so the object gets an empty
// auth value and no creation data is bound to it. Both output parts are stored even on failure, so
// they are freed.
Result<CreatedObject, TssError> create_object(TpmContext& context, ESYS_TR primary, const TPM2B_PUBLIC& tmpl) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outside_info{};
  const TPML_PCR_SELECTION creation_pcr{};
  CreatedObject object;
  auto created = run_with_null_auth_session(context, [&](TpmContext& c) {
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    const TSS2_RC rc = Esys_Create(c.esys(), primary, c.shandle1(), c.shandle2(), c.shandle3(), &sensitive, &tmpl,
                                   &outside_info, &creation_pcr, &out_private, &out_public, nullptr, nullptr, nullptr);
    object.private_part.reset(out_private);
    object.public_part.reset(out_public);
    return rc;
  });
  if (!created) return make_err(created.error());
  return object;
}

// Both parts must be set; they are dereferenced without a check.
Result<TransientHandle, TssError> load_object(TpmContext& context, ESYS_TR primary, const CreatedObject& object) {
  return load_object(context, primary, *object.private_part, *object.public_part);
}

Result<TransientHandle, TssError> load_object(TpmContext& context, ESYS_TR primary, const TPM2B_PRIVATE& private_part,
                                              const TPM2B_PUBLIC& public_part) {
  TransientHandle loaded;
  auto load = run_with_null_auth_session(context, [&](TpmContext& c) {
    ESYS_TR handle = ESYS_TR_NONE;
    const TSS2_RC rc =
        Esys_Load(c.esys(), primary, c.shandle1(), c.shandle2(), c.shandle3(), &private_part, &public_part, &handle);
    // Adopted only on success, so the context tracks only handles the TPM actually returned.
    if (rc == TSS2_RC_SUCCESS) loaded = c.adopt(handle);
    return rc;
  });
  if (!load) return make_err(load.error());  // `loaded` flushes the object
  return loaded;
}

// Addresses the owner hierarchy with an empty authorization, carried by the temporary session.
Result<TransientHandle, TssError> create_primary_object(TpmContext& context, const TPM2B_PUBLIC& tmpl) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outside_info{};
  const TPML_PCR_SELECTION creation_pcr{};
  TransientHandle primary;
  auto r = run_with_null_auth_session(context, [&](TpmContext& c) {
    ESYS_TR handle = ESYS_TR_NONE;
    const TSS2_RC rc = Esys_CreatePrimary(c.esys(), ESYS_TR_RH_OWNER, c.shandle1(), c.shandle2(), c.shandle3(),
                                          &sensitive, &tmpl, &outside_info, &creation_pcr, &handle, nullptr, nullptr,
                                          nullptr, nullptr);
    if (rc == TSS2_RC_SUCCESS) primary = c.adopt(handle);
    return rc;
  });
  if (!r) return make_err(r.error());
  return primary;
}

Result<TransientHandle, KeyringError> create_primary_key(TpmContext& context) {
  KLOG_DEBUG(kKeysTarget, "TPM: creating primary key under owner hierarchy");
  auto primary = create_primary_object(context, storage_primary_template());
  if (!primary) {
    return make_err(KeyringError::hardware_error("Failed to create primary key: " + primary.error().text()));
  }
  KLOG_INFO(kKeysTarget, "TPM: created primary key");
  return std::move(primary).value();
}

Result<TransientHandle, KeyringError> create_tpm_signing_key(TpmContext& context, ESYS_TR primary) {
  KLOG_DEBUG(kKeysTarget, "TPM: creating signing key under primary");
  auto r = create_and_load(context, primary, signing_key_template(), nullptr);
  if (!r) {
    // step picks the verb in the message; a load failure, for example, gives "Failed to load
    // signing key: ...".
    const auto& [step, error] = r.error();
    return make_err(KeyringError::hardware_error(
        (step == CreateStep::Create ? "Failed to create signing key: " : "Failed to load signing key: ") +
        error.text()));
  }
  KLOG_INFO(kKeysTarget, "TPM: created and loaded signing key");
  // Only the handle is returned; the public part is freed here.
  return std::move(r.value().handle);
}

Result<AttestationKey, KeyringError> create_attestation_key(TpmContext& context, ESYS_TR primary) {
  KLOG_INFO(kKeysTarget, "TPM: === CREATING ATTESTATION KEY (AK) ===");
  KLOG_INFO(kKeysTarget, "TPM: AK - building ECC parameters (restricted signing key)");
  const TPM2B_PUBLIC tmpl = attestation_key_template();
  KLOG_INFO(kKeysTarget, "TPM: AK - ECC parameters built successfully");
  KLOG_INFO(kKeysTarget, "TPM: AK - calling context.create()");
  // The callback only logs a progress line between the create and load commands.
  auto r = create_and_load(context, primary, tmpl, [] { KLOG_INFO(kKeysTarget, "TPM: AK - context.create() succeeded"); });
  if (!r) {
    const auto& [step, error] = r.error();
    if (step == CreateStep::Create) {
      KLOG_ERROR(kKeysTarget, "TPM: AK context.create() FAILED: {}", error.text());
      return make_err(KeyringError::hardware_error("Failed to create AK: " + error.text()));
    }
    return make_err(KeyringError::hardware_error("Failed to load AK: " + error.text()));
  }
  // Converts the public part that Create returned, not a fresh read from the TPM.
  auto public_key = tpm_public_to_sec1(r.value().public_part->publicArea);
  if (!public_key) return make_err(std::move(public_key).error());  // the AK is flushed with `r`
  KLOG_EVENT(log::Level::Info, kKeysTarget, "TPM: created and loaded attestation key (AK)",
             log::Field{"ak_pubkey_len", log::num(public_key->size())});
  return AttestationKey{std::move(r.value().handle), std::move(public_key).value()};
}

// Produces an uncompressed SEC1 point: 0x04, then X and Y at 32 bytes each, 65 bytes for P-256.
// Sizes are clamped to the buffer length, so a size field larger than the buffer cannot read past
// it.
Result<Bytes, KeyringError> tpm_public_to_sec1(const TPMT_PUBLIC& public_area) {
  if (public_area.type != TPM2_ALG_ECC) return make_err(KeyringError::hardware_error("Expected ECC public key"));
  const auto& point = public_area.unique.ecc;
  Bytes out;
  out.reserve(65);
  out.push_back(0x04);
  append_fixed32(out, point.x.buffer, std::min<std::size_t>(point.x.size, sizeof point.x.buffer));
  append_fixed32(out, point.y.buffer, std::min<std::size_t>(point.y.size, sizeof point.y.buffer));
  return out;
}

// Produces r followed by s, each padded or cut to 32 bytes, 64 bytes in all.
Result<Bytes, KeyringError> tpm_signature_to_bytes(const TPMT_SIGNATURE& signature) {
  if (signature.sigAlg != TPM2_ALG_ECDSA)
    return make_err(KeyringError::hardware_error("Unexpected signature type from TPM"));
  const auto& ecdsa = signature.signature.ecdsa;
  Bytes out;
  out.reserve(64);
  append_fixed32(out, ecdsa.signatureR.buffer, std::min<std::size_t>(ecdsa.signatureR.size, sizeof ecdsa.signatureR.buffer));
  append_fixed32(out, ecdsa.signatureS.buffer, std::min<std::size_t>(ecdsa.signatureS.size, sizeof ecdsa.signatureS.buffer));
  return out;
}

// A failed lock is reported as poisoned, and a slot that holds no context is refused, so callers
// can dereference the guard's context directly.
Result<TpmContextSlot::Guard, KeyringError> lock_tpm_context(TpmContextSlot& context) {
  auto guard = context.lock();
  if (!guard) return make_err(KeyringError::hardware_error("Context lock poisoned"));
  if (!**guard) return make_err(KeyringError::hardware_error("TPM context not initialized"));
  return std::move(*guard);
}

// Checks the cache, takes the context lock, then checks again before creating, so two racing
// callers end up with one key.
Result<ESYS_TR, KeyringError> ensure_signing_key(SigningKeySlot slot) {
  {
    auto cached = slot.key_handle.lock();
    if (!cached) return make_err(KeyringError::hardware_error("Key handle lock poisoned"));
    if (**cached) {
      KLOG_TRACE(kTpmTarget, "TPM: using cached key handle");
      return ***cached;
    }
  }
  KLOG_DEBUG(kTpmTarget, "TPM: no cached key handle, creating new key");
  auto context = lock_tpm_context(slot.context);
  if (!context) return make_err(std::move(context).error());
  TpmContext& ctx = ***context;
  {
    // Another caller may have created the key while this one waited for the context.
    auto cached = slot.key_handle.lock();
    if (!cached) return make_err(KeyringError::hardware_error("Key handle lock poisoned"));
    if (**cached) return ***cached;
  }

  auto primary = create_primary_key(ctx);
  if (!primary) return make_err(std::move(primary).error());
  auto key = create_tpm_signing_key(ctx, primary->get());
  if (!key) return make_err(std::move(key).error());  // the primary is flushed on the way out

  ESYS_TR handle;
  {
    auto cached = slot.key_handle.lock();
    if (!cached) return make_err(KeyringError::hardware_error("Key handle lock poisoned"));
    // Released so the loaded key outlives this call. It remains tracked by the context, which
    // flushes it on close.
    handle = key->release();
    **cached = handle;
  }
  // A failed primary flush is only logged; the signing key handle is still returned.
  if (auto flushed = primary->flush(); !flushed) {
    KLOG_WARN(kTpmTarget, "TPM: failed to flush primary handle: {}", flushed.error().text());
  }
  return handle;
}

}  // namespace kavro::keyring
