#include <fmt/format.h>

#include "kavro/core/registry/device_attestation_relay.hpp"

namespace kavro::core {

namespace {

// An operation's failure texts; "{}" takes the status line or the client's description.
struct ReplyTexts {
  const char* transport;
  const char* on_409;  // null: no meaning of its own
  const char* on_503;
  const char* http_error;
  const char* parse;
};

constexpr char kBodyDecodeFailure[] = "error decoding response body";

template <class R>
Result<R, VerifyError> read_reply(const RelayAnswer& answer, const ReplyTexts& texts) {
  if (!answer) return make_err(VerifyError::https_error(fmt::format(fmt::runtime(texts.transport), answer.error())));
  const RelayReply& reply = *answer;
  if (reply.status == 409 && texts.on_409) return make_err(VerifyError::https_error(texts.on_409));
  if (reply.status == 503 && texts.on_503) return make_err(VerifyError::https_error(texts.on_503));
  if (reply.status < 200 || reply.status > 299) {
    return make_err(
        VerifyError::https_error(fmt::format(fmt::runtime(texts.http_error), status_with_reason(reply.status))));
  }
  if (!reply.body) return make_err(VerifyError::https_error(fmt::format(fmt::runtime(texts.parse), reply.body.error())));
  auto record = json::from_json<R>(*reply.body);
  if (!record) return make_err(VerifyError::https_error(fmt::format(fmt::runtime(texts.parse), kBodyDecodeFailure)));
  return std::move(record).value();
}

}  // namespace

std::string status_with_reason(std::uint16_t status) {
  const char* phrase = "<unknown status code>";
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{:03} {}", status, phrase);
}

Result<AppAttestNonce, VerifyError> app_attest_nonce_from(const RelayAnswer& answer) {
  static constexpr ReplyTexts texts{
      "App Attest nonce request failed: {}",
      "App Attest nonce conflict: a nonce was already issued for this session. Wait for it to expire or use the "
      "existing one.",
      nullptr, "App Attest nonce HTTP error: {}", "Failed to parse App Attest nonce: {}"};
  return read_reply<AppAttestNonce>(answer, texts);
}

Result<AppAttestVerifyResponse, VerifyError> app_attest_verify_response_from(const RelayAnswer& answer) {
  static constexpr ReplyTexts texts{"App Attest verify request failed: {}",
                                    "App Attest nonce already consumed or expired. Request a new nonce.",
                                    "App Attest not configured on registry", "App Attest verify HTTP error: {}",
                                    "Failed to parse App Attest response: {}"};
  return read_reply<AppAttestVerifyResponse>(answer, texts);
}

Result<AppAttestAssertionResponse, VerifyError> app_attest_assertion_response_from(const RelayAnswer& answer) {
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
  static constexpr ReplyTexts texts{"TPM attestation verify request failed: {}", nullptr,
                                    "TPM attestation not configured on registry",
                                    "TPM attestation verify HTTP error: {}",
                                    "Failed to parse TPM attestation response: {}"};
  return read_reply<TpmAttestVerifyResponse>(answer, texts);
}

}  // namespace kavro::core
