// The relays' HTTP exchanges. Spans are thread-bound, so each operation enters its span around
// every stretch it runs between two waits, as an instrumented task would.
#include <fmt/format.h>

#include "kavro/common/log.hpp"
#include "kavro/common/url_text.hpp"
#include "kavro/core/registry/device_attestation_relay.hpp"

namespace kavro::core {

namespace {

constexpr std::string_view kTarget = kRegistryTarget;

RelayAnswer to_answer(https::Outcome outcome) {
  if (!outcome) return make_err(std::move(outcome.error().message));
  RelayReply reply;
  reply.status = outcome->status;
  if (outcome->body_error) reply.body = make_err(std::move(*outcome->body_error));
  else reply.body = std::move(outcome->body);
  return reply;
}

https::Request get_request(std::string url) {
  https::Request r;
  r.url = std::move(url);
  return r;
}

https::Request post_json(std::string url, std::string body) {
  https::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

std::string url_of(const RegistryClient& client, const char* path) { return fmt::format("{}{}", client.base_url, path); }

}  // namespace

asio::awaitable<Result<AppAttestNonce, VerifyError>> get_app_attest_nonce(RegistryClient client) {
  std::string url = url_of(client, kAppAttestNoncePath);
  {
    log::Span span("get_app_attest_nonce", {});
    KLOG_DEBUG(kTarget, "Fetching App Attest nonce from {}", url_for_display(url));
  }
  auto outcome = co_await client.client.send(get_request(std::move(url)));
  log::Span span("get_app_attest_nonce", {});
  co_return app_attest_nonce_from(to_answer(std::move(outcome)));
}

asio::awaitable<Result<AppAttestVerifyResponse, VerifyError>> verify_app_attest(RegistryClient client,
                                                                                std::string attestation,
                                                                                std::string key_id, std::string nonce) {
  std::string url = url_of(client, kAppAttestVerifyPath);
  std::string body = json::to_json(AppAttestVerifyRequest{std::move(attestation), key_id, nonce});
  {
    log::Span span("verify_app_attest", {log::Field{"key_id", log::str(key_id)}, log::Field{"nonce", log::str(nonce)}});
    KLOG_DEBUG(kTarget, "Verifying App Attest attestation at {}", url_for_display(url));
  }
  auto outcome = co_await client.client.send(post_json(std::move(url), std::move(body)));
  log::Span span("verify_app_attest", {log::Field{"key_id", log::str(key_id)}, log::Field{"nonce", log::str(nonce)}});
  auto response = app_attest_verify_response_from(to_answer(std::move(outcome)));
  if (response) {
    KLOG_EVENT(log::Level::Info, kTarget, "App Attest verification complete",
               log::Field{"verified", log::num(response->verified)},
               log::Field{"summary", log::str(summarize_app_attest_response(*response))});
  }
  co_return response;
}

asio::awaitable<Result<AppAttestAssertionResponse, VerifyError>> verify_app_attest_assertion(
    RegistryClient client, std::string assertion, std::string key_id, std::string client_data, std::string nonce) {
  std::string url = url_of(client, kAppAttestAssertPath);
  std::string body =
      json::to_json(AppAttestAssertionRequest{std::move(assertion), key_id, std::move(client_data), nonce});
  {
    log::Span span("verify_app_attest_assertion",
                   {log::Field{"key_id", log::str(key_id)}, log::Field{"nonce", log::str(nonce)}});
    KLOG_DEBUG(kTarget, "Verifying App Attest assertion at {}", url_for_display(url));
  }
  auto outcome = co_await client.client.send(post_json(std::move(url), std::move(body)));
  log::Span span("verify_app_attest_assertion",
                 {log::Field{"key_id", log::str(key_id)}, log::Field{"nonce", log::str(nonce)}});
  co_return app_attest_assertion_response_from(to_answer(std::move(outcome)));
}

asio::awaitable<Result<IntegrityNonce, VerifyError>> get_integrity_nonce(RegistryClient client) {
  std::string url = url_of(client, kIntegrityNoncePath);
  {
    log::Span span("get_integrity_nonce", {});
    KLOG_DEBUG(kTarget, "Fetching Play Integrity nonce from {}", url_for_display(url));
  }
  auto outcome = co_await client.client.send(get_request(std::move(url)));
  log::Span span("get_integrity_nonce", {});
  co_return integrity_nonce_from(to_answer(std::move(outcome)));
}

asio::awaitable<Result<IntegrityVerifyResponse, VerifyError>> verify_integrity_token(RegistryClient client,
                                                                                     std::string integrity_token,
                                                                                     std::string nonce) {
  std::string url = url_of(client, kIntegrityVerifyPath);
  std::string body = json::to_json(IntegrityVerifyRequest{std::move(integrity_token), nonce});
  {
    log::Span span("verify_integrity_token", {log::Field{"nonce", log::str(nonce)}});
    KLOG_DEBUG(kTarget, "Verifying Play Integrity token at {}", url_for_display(url));
  }
  auto outcome = co_await client.client.send(post_json(std::move(url), std::move(body)));
  log::Span span("verify_integrity_token", {log::Field{"nonce", log::str(nonce)}});
  auto response = integrity_verify_response_from(to_answer(std::move(outcome)));
  if (response) {
    KLOG_EVENT(log::Level::Info, kTarget, "Play Integrity verification complete",
               log::Field{"verified", log::num(response->verified)},
               log::Field{"summary", log::str(summarize_integrity_verdict(*response))});
  }
  co_return response;
}

asio::awaitable<Result<TpmAttestVerifyResponse, VerifyError>> verify_tpm_attestation(RegistryClient client,
                                                                                     TpmQuoteProof proof) {
  std::string url = url_of(client, kTpmVerifyPath);
  std::string body = json::to_json(proof);
  {
    log::Span span("verify_tpm_attestation", {});
    KLOG_DEBUG(kTarget, "Verifying TPM attestation at {}", url_for_display(url));
  }
  auto outcome = co_await client.client.send(post_json(std::move(url), std::move(body)));
  log::Span span("verify_tpm_attestation", {});
  auto response = tpm_attest_response_from(to_answer(std::move(outcome)));
  if (response) {
    KLOG_EVENT(log::Level::Info, kTarget, "TPM attestation verification complete",
               log::Field{"verified", log::num(response->verified)},
               log::Field{"summary", log::str(summarize_tpm_attest_response(*response))});
  }
  co_return response;
}

}  // namespace kavro::core
