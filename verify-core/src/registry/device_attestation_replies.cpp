/*
 * Turns relayed registry replies for device-attestation operations into typed records or
 * VerifyErrors. Each public function pairs a fixed table of failure texts with read_reply.
 * read_reply checks the answer in one order: transport failure, the operation's own 409 or 503
 * text, any other non-2xx status, an unreadable body, then a JSON decode into the record type.
 * Every failure becomes an https_error, so callers tell the cases apart only by their text.
 */
#include <fmt/format.h>

#include "kavro/core/https/http_client.hpp"
#include "kavro/core/registry/device_attestation_relay.hpp"

namespace kavro::core {

namespace {

// An operation's failure texts; "{}" takes the status line or the client's description.
struct ReplyTexts {
  // Formatted with the relay answer's own error description.
  const char* transport;
  const char* on_409;  // null: no meaning of its own
  // Like on_409, used verbatim with no formatting; when null, a 503 falls through to http_error.
  const char* on_503;
  // Formatted with https::status_text of the reply's status; covers every non-2xx status not
  // caught by on_409 or on_503.
  const char* http_error;
  // Shared by the unread-body case and the JSON decode failure; only the text filling "{}"
  // differs.
  const char* parse;
};

// The format strings come from a runtime table, hence fmt::runtime. Example: a 503 for the nonce
// request has no on_503 text, so it yields "App Attest nonce HTTP error: " plus the status text
// for 503.
template <class R>
Result<R, VerifyError> read_reply(const RelayAnswer& answer, const ReplyTexts& texts) {
  if (!answer) return make_err(VerifyError::https_error(fmt::format(fmt::runtime(texts.transport), answer.error())));
  const RelayReply& reply = *answer;
  // A 409 with a null on_409 is not special: it falls to the generic non-2xx branch below.
  if (reply.status == 409 && texts.on_409) return make_err(VerifyError::https_error(texts.on_409));
  if (reply.status == 503 && texts.on_503) return make_err(VerifyError::https_error(texts.on_503));
  if (reply.status < 200 || reply.status > 299) {
    return make_err(
        VerifyError::https_error(fmt::format(fmt::runtime(texts.http_error), https::status_text(reply.status))));
  }
  // A 2xx reply whose body could not be read never reaches the decoder.
  if (!reply.body) return make_err(VerifyError::https_error(fmt::format(fmt::runtime(texts.parse), reply.body.error())));
  auto record = json::from_json<R>(*reply.body);
  // The decoder's own reason is dropped; the fixed kBodyDecodeError text is reported instead.
  if (!record) return make_err(VerifyError::https_error(fmt::format(fmt::runtime(texts.parse), kBodyDecodeError)));
  return std::move(record).value();
}

}  // namespace

Result<AppAttestNonce, VerifyError> app_attest_nonce_from(const RelayAnswer& answer) {
  // Nonce requests give 409 its own text but leave 503 to the generic HTTP error.
  static constexpr ReplyTexts texts{
      "App Attest nonce request failed: {}",
      "App Attest nonce conflict: a nonce was already issued for this session. Wait for it to expire or use the "
      "existing one.",
      nullptr, "App Attest nonce HTTP error: {}", "Failed to parse App Attest nonce: {}"};
  return read_reply<AppAttestNonce>(answer, texts);
}

Result<AppAttestVerifyResponse, VerifyError> app_attest_verify_response_from(const RelayAnswer& answer) {
  // Verify requests give both 409 (nonce consumed or expired) and 503 (not configured) their own
  // texts.
  static constexpr ReplyTexts texts{"App Attest verify request failed: {}",
                                    "App Attest nonce already consumed or expired. Request a new nonce.",
                                    "App Attest not configured on registry", "App Attest verify HTTP error: {}",
                                    "Failed to parse App Attest response: {}"};
  return read_reply<AppAttestVerifyResponse>(answer, texts);
}

Result<AppAttestAssertionResponse, VerifyError> app_attest_assertion_response_from(const RelayAnswer& answer) {
  // Assertions have no special statuses: 409 and 503 both get the generic HTTP error text.
  static constexpr ReplyTexts texts{"App Attest assertion request failed: {}", nullptr, nullptr,
                                    "App Attest assertion HTTP error: {}",
                                    "Failed to parse App Attest assertion response: {}"};
  return read_reply<AppAttestAssertionResponse>(answer, texts);
}

Result<IntegrityNonce, VerifyError> integrity_nonce_from(const RelayAnswer& answer) {
  static constexpr ReplyTexts texts{
      "Play Integrity nonce request failed: {}",
      "Play Integrity nonce conflict: a nonce was already issued for this session. Wait for it to expire or use the "
      "existing one.",
      nullptr, "Play Integrity nonce HTTP error: {}", "Failed to parse integrity nonce: {}"};
  return read_reply<IntegrityNonce>(answer, texts);
}

Result<IntegrityVerifyResponse, VerifyError> integrity_verify_response_from(const RelayAnswer& answer) {
  static constexpr ReplyTexts texts{"Play Integrity verify request failed: {}",
                                    "Play Integrity nonce already consumed or expired. Request a new nonce.",
                                    "Play Integrity not configured on registry", "Play Integrity verify HTTP error: {}",
                                    "Failed to parse integrity response: {}"};
  return read_reply<IntegrityVerifyResponse>(answer, texts);
}

Result<TpmAttestVerifyResponse, VerifyError> tpm_attest_response_from(const RelayAnswer& answer) {
  // TPM verification has no 409 text, only the 503 "not configured" text.
  static constexpr ReplyTexts texts{"TPM attestation verify request failed: {}", nullptr,
                                    "TPM attestation not configured on registry",
                                    "TPM attestation verify HTTP error: {}",
                                    "Failed to parse TPM attestation response: {}"};
  return read_reply<TpmAttestVerifyResponse>(answer, texts);
}

}  // namespace kavro::core
