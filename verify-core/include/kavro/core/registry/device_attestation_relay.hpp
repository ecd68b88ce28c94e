// The device-attestation relays' handling of what the registry sent back: the status tables,
// the reply records and their failure texts. The HTTP exchange itself is the registry
// client's; what it brought back is handed here as a RelayAnswer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kavro/common/result.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/registry/app_attest.hpp"
#include "kavro/core/registry/play_integrity.hpp"
#include "kavro/core/registry/registry_client.hpp"
#include "kavro/core/registry/tpm_attestation.hpp"

namespace kavro::core {

// A reply that arrived: its status and its whole body, or the HTTPS client's description of
// why the body could not be read.
struct RelayReply {
  std::uint16_t status = 0;
  Result<std::string, std::string> body = std::string();
};
// A reply, or the HTTPS client's description of why none arrived (connection, TLS, time-out).
using RelayAnswer = Result<RelayReply, std::string>;

// The registry paths of the relays.
inline constexpr const char* kAppAttestNoncePath = "/v1/integrity/ios/nonce";
inline constexpr const char* kAppAttestVerifyPath = "/v1/integrity/ios/verify";
inline constexpr const char* kAppAttestAssertPath = "/v1/integrity/ios/assert";
inline constexpr const char* kIntegrityNoncePath = "/v1/integrity/nonce";
inline constexpr const char* kIntegrityVerifyPath = "/v1/integrity/verify";
inline constexpr const char* kTpmVerifyPath = "/v1/integrity/tpm/verify";

// Each maps one answer to the operation's record or its HttpsError, by the operation's own
// status codes first, then any status outside 2xx, then the body. A JSON body that does not
// form the record fails with the fixed text "error decoding response body": the reader's
// detail could quote the registry's body, which is never shown.
Result<AppAttestNonce, VerifyError> app_attest_nonce_from(const RelayAnswer& answer);
Result<AppAttestVerifyResponse, VerifyError> app_attest_verify_response_from(const RelayAnswer& answer);
Result<AppAttestAssertionResponse, VerifyError> app_attest_assertion_response_from(const RelayAnswer& answer);
Result<IntegrityNonce, VerifyError> integrity_nonce_from(const RelayAnswer& answer);
Result<IntegrityVerifyResponse, VerifyError> integrity_verify_response_from(const RelayAnswer& answer);
Result<TpmAttestVerifyResponse, VerifyError> tpm_attest_response_from(const RelayAnswer& answer);

// The relays, operations of a RegistryClient. Each sends one request to the client's registry
// (no fallback, no cooldown, no retry) inside its INFO span, logs nothing on failure (the
// caller does) and never logs the evidence it carries or the registry's body. Like the
// lookups, each copies the client and its arguments when called.
asio::awaitable<Result<AppAttestNonce, VerifyError>> get_app_attest_nonce(RegistryClient client);
asio::awaitable<Result<AppAttestVerifyResponse, VerifyError>> verify_app_attest(RegistryClient client,
                                                                                std::string attestation,
                                                                                std::string key_id, std::string nonce);
asio::awaitable<Result<AppAttestAssertionResponse, VerifyError>> verify_app_attest_assertion(
    RegistryClient client, std::string assertion, std::string key_id, std::string client_data, std::string nonce);
asio::awaitable<Result<IntegrityNonce, VerifyError>> get_integrity_nonce(RegistryClient client);
asio::awaitable<Result<IntegrityVerifyResponse, VerifyError>> verify_integrity_token(RegistryClient client,
                                                                                     std::string integrity_token,
                                                                                     std::string nonce);
asio::awaitable<Result<TpmAttestVerifyResponse, VerifyError>> verify_tpm_attestation(RegistryClient client,
                                                                                     TpmQuoteProof proof);

}  // namespace kavro::core
