/*
 * Collects TPM attestation evidence: a PCR quote signed by a cached attestation key, the values of
 * PCRs 0-7, and the endorsement key certificate from NV storage. full_attestation drives the whole
 * process. It gets or creates the AK under the signer's context lock, then takes that lock again
 * for the quote and again for the certificate read, while PCR values are read through a separate
 * context. Quote and certificate failures are logged and leave their fields empty, so a result is
 * always returned. The AK handle and public key live in two separately locked signer fields, and
 * the cache counts only when both are set.
 */
#include "kavro/keyring/tpm/quote.hpp"

#include <tss2/tss2_mu.h>

#include <chrono>

#include "kavro/common/log.hpp"
#include "kavro/crypto/random.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/keys.hpp"

namespace kavro::keyring {
namespace {

constexpr std::string_view kTpmTarget = "kavro_keyring::platform::tpm";
constexpr std::string_view kQuoteTarget = "kavro_keyring::platform::tpm::quote";

constexpr std::size_t kGeneratedNonceSize = 32;
// NV reads are split into chunks of this size, so a larger certificate is fetched over several
// commands.
constexpr UINT16 kNvReadChunk = 1024;

KeyringError hw(std::string message) { return KeyringError::hardware_error(std::move(message)); }

// PCRs 0-7 of the SHA-256 bank: one selection, three select bytes, the first all set.
TPML_PCR_SELECTION pcrs_0_to_7() {
  TPML_PCR_SELECTION sel{};
  sel.count = 1;
  sel.pcrSelections[0].hash = TPM2_ALG_SHA256;
  sel.pcrSelections[0].sizeofSelect = 3;
  sel.pcrSelections[0].pcrSelect[0] = 0xFF;
  return sel;
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Clock readings at or before the epoch are reported as 0.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

Result<AttestationKeyCopy, KeyringError> get_or_create_attestation_key(const TpmSigner& signer) {
  // Returns a copy only when both the handle and the public key are set. The copy lets callers use
  // the key after the locks are released.
  const auto cached_copy = [&]() -> Result<std::optional<AttestationKeyCopy>, KeyringError> {
    auto handle = signer.ak_handle_.lock();
    if (!handle) return make_err(hw("AK handle lock poisoned"));
    auto public_key = signer.ak_public_key_cache_.lock();
    if (!public_key) return make_err(hw("AK pubkey lock poisoned"));
    if (**handle && **public_key) return std::optional(AttestationKeyCopy{***handle, ***public_key});
    return std::optional<AttestationKeyCopy>();
  };

  auto cached = cached_copy();
  if (!cached) return make_err(std::move(cached).error());
  if (*cached) {
    KLOG_TRACE(kTpmTarget, "TPM: using cached attestation key handle");
    return std::move(**cached);
  }
  KLOG_DEBUG(kTpmTarget, "TPM: no cached attestation key, creating new AK");
  auto context = lock_tpm_context(signer.context_);
  if (!context) return make_err(std::move(context).error());
  TpmContext& ctx = ***context;

  // A concurrent first attestation may have made the AK while this one waited for the context;
  // a second AK would stay loaded for the signer's life and use up one of the TPM's few slots.
  cached = cached_copy();
  if (!cached) return make_err(std::move(cached).error());
  if (*cached) return std::move(**cached);

  auto primary = create_primary_key(ctx);
  if (!primary) return make_err(std::move(primary).error());
  auto ak = create_attestation_key(ctx, primary->get());
  if (!ak) return make_err(std::move(ak).error());  // the primary is flushed on the way out

  // The copy is taken before ownership moves into the signer's cache.
  AttestationKeyCopy copy{ak->handle.get(), ak->public_key};
  {
    auto handle = signer.ak_handle_.lock();
    if (!handle) return make_err(hw("AK handle lock poisoned"));
    // A handle can already be cached while the public key is not, since the recheck requires both.
    // That old handle is flushed here and the flush result is ignored.
    const std::optional<ESYS_TR> old = std::exchange(**handle, ak->handle.release());
    if (old) (void)ctx.flush(*old);
  }
  {
    auto public_key = signer.ak_public_key_cache_.lock();
    if (!public_key) return make_err(hw("AK pubkey lock poisoned"));
    **public_key = std::move(ak->public_key);
  }
  if (auto flushed = primary->flush(); !flushed) {
    KLOG_WARN(kTpmTarget, "TPM: failed to flush primary handle: {}", flushed.error().text());
  }
  return copy;
}

Result<QuoteParts, KeyringError> generate_quote(TpmContext& context, const AttestationKeyCopy& ak,
                                                const std::optional<Bytes>& challenge) {
  KLOG_INFO(kQuoteTarget, "TPM: generating PCR quote with attestation key");
  Bytes nonce;
  if (challenge) {
    KLOG_EVENT(log::Level::Debug, kQuoteTarget, "TPM: using external nonce",
               log::Field{"nonce_len", log::num(challenge->size())});
    nonce = *challenge;
  } else {
    // Without a challenge, a 32-byte random nonce is drawn. It is returned as the qualifying data
    // so the verifier can check it.
    nonce.resize(kGeneratedNonceSize);
    if (!crypto::random_bytes(nonce)) return make_err(hw("Failed to generate nonce: random source failed"));
    KLOG_DEBUG(kQuoteTarget, "TPM: using generated random nonce");
  }
  // Checked before copying into the fixed TPM buffer, so an oversized challenge is refused rather
  // than truncated.
  if (nonce.size() > kMaxQualifyingData)
    return make_err(hw(fmt::format("Failed to create qualifying data: nonce of {} bytes exceeds the maximum of {}",
                                   nonce.size(), kMaxQualifyingData)));
  TPM2B_DATA qualifying{};
  qualifying.size = static_cast<UINT16>(nonce.size());
  std::copy(nonce.begin(), nonce.end(), qualifying.buffer);
  const TPML_PCR_SELECTION selection = pcrs_0_to_7();
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  KLOG_EVENT(log::Level::Debug, kQuoteTarget, "TPM: requesting quote with attestation key",
             log::Field{"pcr_slots", log::str("0-7")}, log::Field{"hash_alg", log::str("SHA-256")});

  EsysPtr<TPM2B_ATTEST> quoted;
  EsysPtr<TPMT_SIGNATURE> signature;
  auto run = run_with_null_auth_session(context, [&](TpmContext& c) {
    TPM2B_ATTEST* out_quoted = nullptr;
    TPMT_SIGNATURE* out_signature = nullptr;
    const TSS2_RC rc = Esys_Quote(c.esys(), ak.handle, c.shandle1(), c.shandle2(), c.shandle3(), &qualifying, &scheme,
                                  &selection, &out_quoted, &out_signature);
    quoted.reset(out_quoted);
    signature.reset(out_signature);
    return rc;
  });
  TPMS_ATTEST attest{};
  // The quote is unmarshalled and its magic is checked; a wrong magic becomes a malformed-response
  // error and takes the TPM error path below.
  if (run) {
    std::size_t offset = 0;
    TSS2_RC rc = Tss2_MU_TPMS_ATTEST_Unmarshal(quoted->attestationData, quoted->size, &offset, &attest);
    if (rc == TSS2_RC_SUCCESS && attest.magic != TPM2_GENERATED_VALUE) rc = TSS2_ESYS_RC_MALFORMED_RESPONSE;
    if (rc != TSS2_RC_SUCCESS) run = make_err(TssError{rc});
  }
  if (!run) {
    KLOG_ERROR(kQuoteTarget, "TPM: quote generation failed: {}", run.error().text());
    return make_err(hw("TPM quote failed: " + run.error().text()));
  }

  QuoteParts parts;
  // Marshals the parsed structure into a buffer the size of the in-memory struct, then shrinks it
  // to the bytes written.
  parts.quoted.resize(sizeof(TPMS_ATTEST));
  std::size_t written = 0;
  if (const TSS2_RC rc = Tss2_MU_TPMS_ATTEST_Marshal(&attest, parts.quoted.data(), parts.quoted.size(), &written);
      rc != TSS2_RC_SUCCESS)
    return make_err(hw("Failed to marshall attestation: " + TssError{rc}.text()));
  parts.quoted.resize(written);
  auto sig = tpm_signature_to_bytes(*signature);
  if (!sig) return make_err(std::move(sig).error());
  parts.signature = std::move(sig).value();
  // Matches the single 0xFF select byte of pcrs_0_to_7.
  parts.pcr_selection = 0xFF;
  parts.qualifying_data = std::move(nonce);
  KLOG_EVENT(log::Level::Info, kQuoteTarget, "TPM: quote generated successfully",
             log::Field{"quoted_len", log::num(parts.quoted.size())},
             log::Field{"sig_len", log::num(parts.signature.size())});
  KLOG_EVENT(log::Level::Info, kQuoteTarget, "TPM: quote generated with attestation key",
             log::Field{"ak_pubkey_len", log::num(ak.public_key.size())});
  return parts;
}

Result<std::map<std::uint8_t, Bytes>, KeyringError> read_pcrs(TpmContext& context) {
  KLOG_INFO(kQuoteTarget, "TPM: reading PCR values 0-7");
  const TPML_PCR_SELECTION selection = pcrs_0_to_7();
  UINT32 update_counter = 0;
  TPML_PCR_SELECTION* out_selection = nullptr;
  TPML_DIGEST* out_values = nullptr;
  // Read without any session.
  const TSS2_RC rc = Esys_PCR_Read(context.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &selection,
                                   &update_counter, &out_selection, &out_values);
  const EsysPtr<TPML_PCR_SELECTION> selection_holder(out_selection);
  const EsysPtr<TPML_DIGEST> values(out_values);
  if (rc != TSS2_RC_SUCCESS) {
    const std::string text = TssError{rc}.text();
    KLOG_ERROR(kQuoteTarget, "TPM: PCR read failed: {}", text);
    return make_err(hw("PCR read failed: " + text));
  }
  std::map<std::uint8_t, Bytes> pcrs;
  // Each digest is keyed by its position in the returned list; the third digest, for example,
  // becomes entry 2.
  for (UINT32 i = 0; i < values->count; ++i) {
    const TPM2B_DIGEST& d = values->digests[i];
    pcrs.emplace(static_cast<std::uint8_t>(i), Bytes(d.buffer, d.buffer + d.size));
  }
  KLOG_EVENT(log::Level::Info, kQuoteTarget, "TPM: PCR values read successfully",
             log::Field{"pcr_count", log::num(pcrs.size())});
  return pcrs;
}

Result<Bytes, KeyringError> read_ek_certificate(TpmContext& context) {
  KLOG_INFO(kQuoteTarget, "TPM: reading EK certificate from NV storage");
  ESYS_TR nv = ESYS_TR_NONE;
  TSS2_RC rc = Esys_TR_FromTPMPublic(context.esys(), kEkCertificateNvIndex, ESYS_TR_NONE, ESYS_TR_NONE,
                                     ESYS_TR_NONE, &nv);
  if (rc != TSS2_RC_SUCCESS) {
    const std::string text = TssError{rc}.text();
    KLOG_WARN(kQuoteTarget, "TPM: EK cert NV index not found (may not be provisioned): {}", text);
    return make_err(hw("EK cert NV index not accessible: " + text));
  }
  const EsysReference index(context.esys(), nv);

  TPM2B_NV_PUBLIC* out_public = nullptr;
  rc = Esys_NV_ReadPublic(context.esys(), index.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &out_public, nullptr);
  const EsysPtr<TPM2B_NV_PUBLIC> nv_public(out_public);
  if (rc != TSS2_RC_SUCCESS) {
    const std::string text = TssError{rc}.text();
    KLOG_WARN(kQuoteTarget, "TPM: EK cert NV read public failed: {}", text);
    return make_err(hw("EK cert NV read public failed: " + text));
  }
  // The NV public area gives the total data size, which bounds the read loop below.
  const UINT16 size = nv_public->nvPublic.dataSize;
  KLOG_EVENT(log::Level::Debug, kQuoteTarget, "TPM: EK cert NV size", log::Field{"cert_size", log::num(size)});
  if (size == 0) return make_err(hw("EK certificate NV area is empty"));

  Bytes cert;
  cert.reserve(size);
  // Reads in chunks: a 2500-byte certificate takes reads of 1024, 1024 and 452 bytes at offsets 0,
  // 1024 and 2048. Each chunk runs in its own session, authorized by the owner hierarchy.
  for (UINT16 offset = 0; offset < size;) {
    const UINT16 n = std::min<UINT16>(static_cast<UINT16>(size - offset), kNvReadChunk);
    EsysPtr<TPM2B_MAX_NV_BUFFER> chunk;
    auto read = run_with_null_auth_session(context, [&](TpmContext& c) {
      TPM2B_MAX_NV_BUFFER* out = nullptr;
      const TSS2_RC r = Esys_NV_Read(c.esys(), ESYS_TR_RH_OWNER, index.get(), c.shandle1(), c.shandle2(),
                                     c.shandle3(), n, offset, &out);
      chunk.reset(out);
      return r;
    });
    if (!read) {
      KLOG_ERROR(kQuoteTarget, "TPM: NV read failed at offset {}: {}", offset, read.error().text());
      return make_err(hw("NV read failed: " + read.error().text()));
    }
    cert.insert(cert.end(), chunk->buffer, chunk->buffer + chunk->size);
    // n never exceeds size - offset, so offset + n stays within size, which is a UINT16, and the
    // cast cannot wrap.
    offset = static_cast<UINT16>(offset + n);
  }
  KLOG_EVENT(log::Level::Info, kQuoteTarget, "TPM: EK certificate read successfully",
             log::Field{"cert_len", log::num(cert.size())});
  return cert;
}

PlatformAttestation full_attestation(const TpmSigner& signer, const std::optional<Bytes>& challenge) {
  KLOG_EVENT(log::Level::Debug, kTpmTarget, "TPM: generating full attestation with quote and EK cert",
             log::Field{"external_nonce", log::num(challenge.has_value())});
  PlatformAttestation::Tpm evidence;
  evidence.tpm_version = "2.0";
  // Falls back to "Unknown" when neither sysfs file can be read.
  evidence.manufacturer = read_tpm_sysfs_info().value_or("Unknown");
  evidence.discrete = signer.is_discrete_;

  std::optional<AttestationKeyCopy> ak;
  // The AK lookup and the quote each take the context lock separately, so the AK is held as a copy
  // in ak across both steps.
  auto quote = [&]() -> Result<QuoteParts, KeyringError> {
    auto key = get_or_create_attestation_key(signer);
    if (!key) return make_err(std::move(key).error());
    ak = std::move(key).value();
    auto context = lock_tpm_context(signer.context_);  // taken anew: signing may run between the steps
    if (!context) return make_err(std::move(context).error());
    return generate_quote(***context, *ak, challenge);
  }();

  if (!quote) {
    KLOG_WARN(kTpmTarget, "TPM: quote generation failed (non-fatal): {}", quote.error().to_string());
  } else {
    KLOG_EVENT(log::Level::Info, kTpmTarget, "TPM: quote generated successfully with attestation key",
               log::Field{"quoted_len", log::num(quote->quoted.size())},
               log::Field{"sig_len", log::num(quote->signature.size())},
               log::Field{"ak_pubkey_len", log::num(ak->public_key.size())});
    // PCR values go through a context of their own, outside the signer's lock.
    std::optional<std::vector<PcrValue>> pcr_values;
    // A PCR read failure is logged and only leaves pcr_values unset; the quote is still kept.
    if (auto second = create_tpm_context(); !second) {
      KLOG_WARN(kTpmTarget, "Failed to create TPM context for PCR read: {}", second.error().to_string());
    } else if (auto pcrs = read_pcrs(**second); !pcrs) {
      KLOG_WARN(kTpmTarget, "Failed to read PCR values (non-fatal): {}", pcrs.error().to_string());
    } else {
      KLOG_EVENT(log::Level::Debug, kTpmTarget, "Read PCR values", log::Field{"pcr_count", log::num(pcrs->size())});
      pcr_values.emplace();
      for (auto& [index, digest] : *pcrs) pcr_values->push_back(PcrValue{index, std::move(digest)});
    }
    TpmQuote q;
    q.quoted = std::move(quote->quoted);
    q.signature = std::move(quote->signature);
    q.pcr_selection = quote->pcr_selection;
    q.qualifying_data = std::move(quote->qualifying_data);
    q.pcr_values = std::move(pcr_values);
    // The timestamp is taken when the evidence is assembled, after the quote and the PCR read.
    q.timestamp = unix_seconds_now();
    evidence.quote = std::move(q);
    evidence.ak_public_key = ak->public_key;
  }

  // The EK certificate is read whether or not the quote succeeded.
  auto ek = [&]() -> Result<Bytes, KeyringError> {
    auto context = lock_tpm_context(signer.context_);
    if (!context) return make_err(std::move(context).error());
    return read_ek_certificate(***context);
  }();
  if (ek) {
    KLOG_EVENT(log::Level::Info, kTpmTarget, "TPM: EK cert retrieved", log::Field{"cert_len", log::num(ek->size())});
    evidence.ek_cert = std::move(ek).value();
  } else {
    KLOG_WARN(kTpmTarget, "TPM: EK cert read failed (non-fatal): {}", ek.error().to_string());
  }
  return PlatformAttestation{std::move(evidence)};
}

}  // namespace kavro::keyring
