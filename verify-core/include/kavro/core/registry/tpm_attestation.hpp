// TPM quotes relayed to the verification registry, which judges them against the TPM's
// endorsement key and the quoted PCRs; the library checks nothing in the quote itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavro/core/json/json.hpp"

namespace kavro::core {

// The relay body. Binary members are standard base64; `nonce` is the host's text as given.
struct TpmQuoteProof {
  std::string quoted;
  std::string signature;
  std::string pcr_selection;
  std::string nonce;
  std::string ak_public_key;
  std::optional<std::string> ek_cert;  // left out of the body entirely when there is none
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;
};
constexpr auto json_fields(json::tag<TpmQuoteProof>) {
  return json::record("TpmQuoteProof", json::field<&TpmQuoteProof::quoted>("quoted"),
                      json::field<&TpmQuoteProof::signature>("signature"),
                      json::field<&TpmQuoteProof::pcr_selection>("pcr_selection"),
                      json::field<&TpmQuoteProof::nonce>("nonce"),
                      json::field<&TpmQuoteProof::ak_public_key>("ak_public_key"),
                      json::field<&TpmQuoteProof::ek_cert>("ek_cert", json::omit_empty),
                      json::field<&TpmQuoteProof::tpm_version>("tpm_version"),
                      json::field<&TpmQuoteProof::manufacturer>("manufacturer"),
                      json::field<&TpmQuoteProof::discrete>("discrete"));
}

struct PcrAssessment {
  std::vector<std::uint8_t> pcrs_checked;
  bool pcrs_acceptable = false;
  std::vector<std::string> concerns;
};
constexpr auto json_fields(json::tag<PcrAssessment>) {
  return json::record("PcrAssessment", json::field<&PcrAssessment::pcrs_checked>("pcrs_checked", json::defaulted),
                      json::field<&PcrAssessment::pcrs_acceptable>("pcrs_acceptable", json::defaulted),
                      json::field<&PcrAssessment::concerns>("concerns", json::defaulted));
}

struct TpmRiskSignals {
  bool is_firmware_tpm = false;
  bool is_virtual_tpm = false;
  bool unknown_manufacturer = false;
  bool debug_mode = false;
};
constexpr auto json_fields(json::tag<TpmRiskSignals>) {
  return json::record("TpmRiskSignals", json::field<&TpmRiskSignals::is_firmware_tpm>("is_firmware_tpm", json::defaulted),
                      json::field<&TpmRiskSignals::is_virtual_tpm>("is_virtual_tpm", json::defaulted),
                      json::field<&TpmRiskSignals::unknown_manufacturer>("unknown_manufacturer", json::defaulted),
                      json::field<&TpmRiskSignals::debug_mode>("debug_mode", json::defaulted));
}

// The registry's verdict. `verified` false is a verdict, not a failed call.
struct TpmAttestVerifyResponse {
  bool verified = false;
  bool ek_cert_valid = false;
  std::optional<std::string> ek_issuer;
  bool quote_valid = false;
  bool nonce_valid = false;
  PcrAssessment pcr_assessment;
  std::optional<std::string> error;
  TpmRiskSignals risk_signals;
};
constexpr auto json_fields(json::tag<TpmAttestVerifyResponse>) {
  return json::record("TpmAttestVerifyResponse", json::field<&TpmAttestVerifyResponse::verified>("verified"),
                      json::field<&TpmAttestVerifyResponse::ek_cert_valid>("ek_cert_valid", json::defaulted),
                      json::field<&TpmAttestVerifyResponse::ek_issuer>("ek_issuer", json::defaulted),
                      json::field<&TpmAttestVerifyResponse::quote_valid>("quote_valid", json::defaulted),
                      json::field<&TpmAttestVerifyResponse::nonce_valid>("nonce_valid", json::defaulted),
                      json::field<&TpmAttestVerifyResponse::pcr_assessment>("pcr_assessment", json::defaulted),
                      json::field<&TpmAttestVerifyResponse::error>("error", json::defaulted),
                      json::field<&TpmAttestVerifyResponse::risk_signals>("risk_signals", json::defaulted));
}

// "TPM attestation failed: <error>" or "TPM attestation verified[, <issuer>][, fTPM]".
std::string summarize_tpm_attest_response(const TpmAttestVerifyResponse& response);

}  // namespace kavro::core
