// The relays' HTTP exchanges, each inside the span of its operation, made when it is called.
#include <fmt/format.h>

#include "kavro/common/log.hpp"
#include "kavro/common/url_text.hpp"
#include "kavro/core/registry/device_attestation_relay.hpp"
#include "kavro/core/span_executor.hpp"

namespace kavro::core {

namespace {

// Tags every log line in this file with the registry's log target.
constexpr std::string_view kTarget = kRegistryTarget;

// An outcome holding an error becomes an error answer carrying only its message. A completed
// exchange keeps its status, whatever it is: nothing here judges it, and it is passed on with the
// body.
RelayAnswer to_answer(https::Outcome outcome) {
  if (!outcome) return make_err(std::move(outcome.error().message));
  RelayReply reply;
  reply.status = outcome->status;
  // A body that could not be read still keeps the status; the body slot then holds the read error
  // instead of text.
  if (outcome->body_error) reply.body = make_err(std::move(*outcome->body_error));
  else reply.body = std::move(outcome->body);
  return reply;
}

// Only the URL is set; the method and headers stay at the Request defaults.
https::Request get_request(std::string url) {
  https::Request r;
  r.url = std::move(url);
  return r;
}

// Every POST made here sends a JSON body and labels it with a JSON content type.
https::Request post_json(std::string url, std::string body) {
  https::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

// Joined by plain concatenation with no separator inserted, so base_url and the path constant must
// fit together exactly as written.
std::string url_of(const RegistryClient& client, const char* path) { return fmt::format("{}{}", client.base_url, path); }

// The client is taken by value, so the coroutine frame owns its own copy while it is suspended at
// the send.
asio::awaitable<Result<AppAttestNonce, VerifyError>> app_attest_nonce_exchange(RegistryClient client) {
  std::string url = url_of(client, kAppAttestNoncePath);
  KLOG_DEBUG(kTarget, "Fetching App Attest nonce from {}", url_for_display(url));
  // The transport result is not inspected here; to_answer folds success and failure into one
  // answer for the parser.
  auto outcome = co_await client.client.send(get_request(std::move(url)));
  co_return app_attest_nonce_from(to_answer(std::move(outcome)));
}

asio::awaitable<Result<AppAttestVerifyResponse, VerifyError>> app_attest_exchange(RegistryClient client,
                                                                                  std::string attestation,
                                                                                  std::string key_id, std::string nonce) {
  std::string url = url_of(client, kAppAttestVerifyPath);
  // The braced initialization takes the strings in this order, so it must match the order in which
  // the request type takes them.
  std::string body = json::to_json(AppAttestVerifyRequest{std::move(attestation), std::move(key_id), std::move(nonce)});
  KLOG_DEBUG(kTarget, "Verifying App Attest attestation at {}", url_for_display(url));
  auto outcome = co_await client.client.send(post_json(std::move(url), std::move(body)));
  auto response = app_attest_verify_response_from(to_answer(std::move(outcome)));
  // The summary event is logged only when the reply parsed into a response; errors are returned
  // with no event here.
  if (response) {
    KLOG_EVENT(log::Level::Info, kTarget, "App Attest verification complete",
               log::Field{"verified", log::num(response->verified)},
               log::Field{"summary", log::str(summarize_app_attest_response(*response))});
  }
  co_return response;
}

asio::awaitable<Result<AppAttestAssertionResponse, VerifyError>> app_attest_assertion_exchange(
    RegistryClient client, std::string assertion, std::string key_id, std::string client_data, std::string nonce) {
  std::string url = url_of(client, kAppAttestAssertPath);
  // Four strings are passed in order: assertion, key id, client data, nonce.
  std::string body = json::to_json(
      AppAttestAssertionRequest{std::move(assertion), std::move(key_id), std::move(client_data), std::move(nonce)});
  KLOG_DEBUG(kTarget, "Verifying App Attest assertion at {}", url_for_display(url));
  auto outcome = co_await client.client.send(post_json(std::move(url), std::move(body)));
  // The assertion result is returned without the completion event that the other verify exchanges
  // log.
  co_return app_attest_assertion_response_from(to_answer(std::move(outcome)));
}

asio::awaitable<Result<IntegrityNonce, VerifyError>> integrity_nonce_exchange(RegistryClient client) {
  std::string url = url_of(client, kIntegrityNoncePath);
  KLOG_DEBUG(kTarget, "Fetching Play Integrity nonce from {}", url_for_display(url));
  auto outcome = co_await client.client.send(get_request(std::move(url)));
  // Same GET-and-parse shape as the App Attest nonce fetch, with its own path and parser.
  co_return integrity_nonce_from(to_answer(std::move(outcome)));
}

asio::awaitable<Result<IntegrityVerifyResponse, VerifyError>> integrity_token_exchange(RegistryClient client,
                                                                                       std::string integrity_token,
                                                                                       std::string nonce) {
  std::string url = url_of(client, kIntegrityVerifyPath);
  std::string body = json::to_json(IntegrityVerifyRequest{std::move(integrity_token), std::move(nonce)});
  KLOG_DEBUG(kTarget, "Verifying Play Integrity token at {}", url_for_display(url));
  auto outcome = co_await client.client.send(post_json(std::move(url), std::move(body)));
  auto response = integrity_verify_response_from(to_answer(std::move(outcome)));
  if (response) {
    KLOG_EVENT(log::Level::Info, kTarget, "Play Integrity verification complete",
               log::Field{"verified", log::num(response->verified)},
               log::Field{"summary", log::str(summarize_integrity_verdict(*response))});
  }
  co_return response;
}

asio::awaitable<Result<TpmAttestVerifyResponse, VerifyError>> tpm_attestation_exchange(RegistryClient client,
                                                                                       TpmQuoteProof proof) {
  std::string url = url_of(client, kTpmVerifyPath);
  // The whole proof is serialized as the request body, using its own JSON mapping.
  std::string body = json::to_json(proof);
  KLOG_DEBUG(kTarget, "Verifying TPM attestation at {}", url_for_display(url));
  auto outcome = co_await client.client.send(post_json(std::move(url), std::move(body)));
  auto response = tpm_attest_response_from(to_answer(std::move(outcome)));
  if (response) {
    KLOG_EVENT(log::Level::Info, kTarget, "TPM attestation verification complete",
               log::Field{"verified", log::num(response->verified)},
               log::Field{"summary", log::str(summarize_tpm_attest_response(*response))});
  }
  co_return response;
}

}  // namespace

// Not a coroutine itself: it builds the exchange awaitable and hands it to in_span. An asio
// awaitable does not start until it is awaited, so the request is sent only when the caller awaits
// the result, inside the span.
asio::awaitable<Result<AppAttestNonce, VerifyError>> get_app_attest_nonce(RegistryClient client) {
  return in_span("get_app_attest_nonce", {}, app_attest_nonce_exchange(std::move(client)));
}

asio::awaitable<Result<AppAttestVerifyResponse, VerifyError>> verify_app_attest(RegistryClient client,
                                                                                std::string attestation,
                                                                                std::string key_id, std::string nonce) {
  // The span fields are built in their own statement, before the call below moves key_id and nonce
  // into the exchange.
  std::vector<log::Field> fields{log::Field{"key_id", log::str(key_id)}, log::Field{"nonce", log::str(nonce)}};
  // The attestation itself is not a span field; only the key id and nonce are.
  return in_span("verify_app_attest", std::move(fields),
                 app_attest_exchange(std::move(client), std::move(attestation), std::move(key_id), std::move(nonce)));
}

asio::awaitable<Result<AppAttestAssertionResponse, VerifyError>> verify_app_attest_assertion(
    RegistryClient client, std::string assertion, std::string key_id, std::string client_data, std::string nonce) {
  // The client data and the assertion are left out of the span fields, as the attestation is
  // above.
  std::vector<log::Field> fields{log::Field{"key_id", log::str(key_id)}, log::Field{"nonce", log::str(nonce)}};
  return in_span("verify_app_attest_assertion", std::move(fields),
                 app_attest_assertion_exchange(std::move(client), std::move(assertion), std::move(key_id),
                                               std::move(client_data), std::move(nonce)));
}

// No span fields: a nonce request carries no input.
asio::awaitable<Result<IntegrityNonce, VerifyError>> get_integrity_nonce(RegistryClient client) {
  return in_span("get_integrity_nonce", {}, integrity_nonce_exchange(std::move(client)));
}

asio::awaitable<Result<IntegrityVerifyResponse, VerifyError>> verify_integrity_token(RegistryClient client,
                                                                                     std::string integrity_token,
                                                                                     std::string nonce) {
  // The nonce is the only span field; the integrity token is not attached.
  std::vector<log::Field> fields{log::Field{"nonce", log::str(nonce)}};
  return in_span("verify_integrity_token", std::move(fields),
                 integrity_token_exchange(std::move(client), std::move(integrity_token), std::move(nonce)));
}

asio::awaitable<Result<TpmAttestVerifyResponse, VerifyError>> verify_tpm_attestation(RegistryClient client,
                                                                                     TpmQuoteProof proof) {
  // The proof is moved into the exchange without adding any span fields.
  return in_span("verify_tpm_attestation", {}, tpm_attestation_exchange(std::move(client), std::move(proof)));
}

}  // namespace kavro::core
