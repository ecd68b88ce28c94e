// TPM quote evidence for the registry: the platform signer's TPM quotes the host's nonce with
// its attestation key, and the registry judges the quote, the key and the EK certificate.
#include <string>
#include <variant>

#include "kavro/common/base64.hpp"
#include "relay_export_support.hpp"

using namespace kavro;
using namespace kavro::ffi;
namespace json = kavro::core::json;
using namespace std::chrono_literals;

namespace {

// The time limit handed to relay_on_runtime for the registry round trip only; block_on_runtime,
// which generates the quote, gets no timeout in this file.
constexpr auto kVerifyTimeout = 30s;

// Sets only the error text and leaves every other field at its default. Each failure that still
// answers the host in JSON goes through here: attestation generation, request building and the
// registry call.
core::TpmAttestVerifyResponse failed_response(std::string error) {
  core::TpmAttestVerifyResponse r;
  r.error = std::move(error);
  return r;
}

// Serializes the response and passes the JSON bytes to hand_out. Its return code becomes the
// export's result on every path that writes a body, failed verifications included.
std::int32_t write_tpm_attest_response(const core::TpmAttestVerifyResponse& response, std::uint8_t** out,
                                       std::size_t* out_len) {
  return hand_out(json::to_json(response), out, out_len);
}

// The registry request from the TPM form of the signer's attestation; the nonce goes out as
// the host wrote it, not decoded and encoded again.
Result<core::TpmQuoteProof, std::string> build_tpm_quote_proof(const keyring::PlatformAttestation::Tpm& tpm,
                                                               std::string_view nonce) {
  // The quote and the AK public key are both required, and a missing one becomes an error string
  // that the caller wraps in a JSON failure response. The EK certificate, by contrast, is optional
  // and is simply left unset.
  if (!tpm.quote) return make_err(std::string("No quote data"));
  if (!tpm.ak_public_key) return make_err(std::string("No AK public key"));
  core::TpmQuoteProof proof;
  proof.quoted = base64_encode(tpm.quote->quoted);
  proof.signature = base64_encode(tpm.quote->signature);
  // pcr_selection is a single byte, so a local copy gives a one-element span to encode. For
  // example, 0x07 becomes "Bw==".
  const std::uint8_t selection = tpm.quote->pcr_selection;
  proof.pcr_selection = base64_encode(std::span(&selection, 1));
  // The caller has already confirmed that this text decodes, so the registry gets exactly the
  // string the host supplied.
  proof.nonce = std::string(nonce);
  proof.ak_public_key = base64_encode(*tpm.ak_public_key);
  if (tpm.ek_cert) proof.ek_cert = base64_encode(*tpm.ek_cert);
  proof.tpm_version = tpm.tpm_version;
  proof.manufacturer = tpm.manufacturer;
  proof.discrete = tpm.discrete;
  return proof;
}

}  // namespace

// Returns InvalidArgument for a bad handle, a null pointer, or unreadable or non-base64 nonce
// text. It returns InternalError when a runtime call yields nothing and RequestFailed for a
// non-TPM attestation; in those cases no JSON is written. Every other path writes a JSON response.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_tpm_attestation(KavroVerifyHandle* handle, const char* nonce,
                                                                 uint8_t** result_json, size_t* result_len) {
  return guarded("kavro_verify_tpm_attestation", [&]() -> int32_t {
    KLOG_INFO(kTarget, "kavro_verify_tpm_attestation called");
    KavroVerifyHandle* h = validate_handle(handle);
    if (!h) {
      KLOG_ERROR(kTarget, "tpm_attestation: invalid handle");
      return InvalidArgument;
    }
    // The pointers are checked in order: nonce, then result_json, then result_len. The first null
    // one is logged and stops the call.
    for (const auto& [ptr, name] : {std::pair<const void*, const char*>{nonce, "nonce"}, {result_json, "result_json"},
                                    {result_len, "result_len"}}) {
      if (auto bad = validate_ptr_arg(ptr, name)) {
        KLOG_ERROR(kTarget, "tpm_attestation: {}", *bad);
        return InvalidArgument;
      }
    }
    // Any error reported while reading the C string rejects the call before base64 decoding is
    // attempted.
    const BoundedText nonce_text = read_bounded_c_str(nonce);
    if (nonce_text.error) {
      KLOG_ERROR(kTarget, "tpm_attestation: invalid nonce string: {}", *nonce_text.error);
      return InvalidArgument;
    }
    KLOG_INFO(kTarget, "TPM attestation: generating quote with nonce (len={})", nonce_text.text.size());
    // The decoded bytes are the challenge given to the signer, while the original text is kept for
    // the proof.
    auto challenge = base64_decode(nonce_text.text);
    if (!challenge) {
      KLOG_ERROR(kTarget, "tpm_attestation: invalid base64 nonce: {}", challenge.error());
      return InvalidArgument;
    }

    // generate_tpm_attestation: the signer talks to the TPM on the handle's runtime.
    auto attestation = block_on_runtime(*h, "kavro_verify_tpm_attestation",
                                        [&] { return h->engine->signer().attestation_with_challenge(*challenge); });
    // This outer check means the runtime produced no result at all. The inner check below is the
    // signer's own error, which the host receives as a JSON failure instead of a bare code.
    if (!attestation) return InternalError;
    if (!*attestation) {
      const std::string cause = attestation->error().to_string();
      KLOG_ERROR(kTarget, "tpm_attestation: failed to generate attestation: {}", cause);
      return write_tpm_attest_response(failed_response(fmt::format("Failed to generate TPM attestation: {}", cause)),
                                       result_json, result_len);
    }
    // The attestation value is a variant, and only the Tpm alternative is handled here.
    const auto* tpm = std::get_if<keyring::PlatformAttestation::Tpm>(&(*attestation)->value);
    if (!tpm) {
      KLOG_ERROR(kTarget, "tpm_attestation: not a TPM platform");
      return RequestFailed;
    }
    KLOG_INFO(kTarget, "TPM attestation: quote generated, manufacturer={}, discrete={}", tpm->manufacturer,
              tpm->discrete);

    // The original nonce text is passed, not a re-encoding of the decoded challenge.
    auto proof = build_tpm_quote_proof(*tpm, nonce_text.text);
    if (!proof) {
      KLOG_ERROR(kTarget, "tpm_attestation: failed to build request: {}", proof.error());
      return write_tpm_attest_response(
          failed_response(fmt::format("Failed to build verification request: {}", proof.error())), result_json,
          result_len);
    }

    // run_tpm_attestation_verification
    KLOG_INFO(kTarget, "TPM attestation: sending to registry for verification");
    // An outer failure returns InternalError with nothing written. A registry error becomes a
    // failed response, so the host always gets JSON once the proof is built.
    auto relayed = relay_on_runtime(*h, "kavro_verify_tpm_attestation", kVerifyTimeout,
                                    [&](const core::RegistryClient& client) {
                                      return core::verify_tpm_attestation(client, *proof);
                                    });
    if (!relayed) return InternalError;
    core::TpmAttestVerifyResponse response;
    if (*relayed) {
      response = std::move(*relayed).value();
      KLOG_INFO(kTarget, "TPM attestation: registry response: verified={}", response.verified);
    } else {
      const std::string cause = relayed->error().to_string();
      KLOG_WARN(kTarget, "TPM attestation: registry verification failed: {}", cause);
      response = failed_response(fmt::format("Registry verification failed: {}", cause));
    }

    // The cache is updated for both a verified and a failed response, under the kind "tpm". A
    // caching failure is only logged and does not change what the host receives.
    if (store_device_attestation(h->device_attestation_cache,
                                 {"tpm", response.verified, core::summarize_tpm_attest_response(response),
                                  response.error})) {
      KLOG_INFO(kTarget, "TPM attestation: cached result for L2 (verified={})", response.verified);
    } else {
      KLOG_WARN(kTarget, "TPM attestation: failed to cache result (mutex poisoned)");
    }
    // Writes the registry's answer, or the failure built from the registry error.
    return write_tpm_attest_response(response, result_json, result_len);
  });
}
