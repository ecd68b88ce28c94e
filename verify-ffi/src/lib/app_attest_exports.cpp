// Apple App Attest for an iOS host: a nonce from the registry, the registry's verdict on the
// device's attestation over it, and on later assertions. The library judges none of it.
#include <string>
#include <string_view>

#include "kavro/common/path_text.hpp"
#include "relay_export_support.hpp"

using namespace kavro;
using namespace kavro::ffi;
namespace json = kavro::core::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kNonceTimeout = 10s;
constexpr auto kVerifyTimeout = 30s;

// The registry accepts each nonce once, so a failure whose text speaks of a conflict, a consumed
// or an expired nonce tells the host to start over with a fresh one.
bool reads_as_expired_nonce(std::string_view failure) {
  return failure.find("409") != std::string_view::npos || failure.find("consumed") != std::string_view::npos ||
         failure.find("expired") != std::string_view::npos;
}

// A verified attestation of this key already spent its nonce: answer from the entry instead of
// relaying again. Any other key is relayed, so that a verdict about one key never vouches for
// another. False when there is no such entry (or it could not be handed out).
bool answer_from_cache(KavroVerifyHandle& h, const std::string& key_id, std::uint8_t** out, std::size_t* out_len) {
  auto cache = h.device_attestation_cache.read();
  if (!cache || !**cache) return false;
  const DeviceAttestationCache& entry = ***cache;
  if (entry.platform != "ios" || !entry.verified || entry.key_id != key_id) return false;
  KLOG_INFO(kTarget, "App Attest: returning cached successful result (nonce already consumed)");
  core::AppAttestVerifyResponse cached;
  cached.verified = true;
  return hand_out(json::to_json(cached), out, out_len) == Success;
}

template <class T>
Result<T, std::string> read_request(const std::uint8_t* bytes, std::size_t len, std::string_view op, std::int32_t& code) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), len);
  if (auto bad = utf8_error_text(text)) {
    KLOG_ERROR(kTarget, "{}: invalid UTF-8: {}", op, *bad);
    code = InvalidArgument;
    return make_err(std::string());
  }
  auto request = json::from_json<T>(text);
  if (!request) {
    KLOG_ERROR(kTarget, "{}: invalid JSON: {}", op, request.error().to_string());
    code = SerializationError;
    return make_err(std::string());
  }
  return std::move(request).value();
}

}  // namespace

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_app_attest(KavroVerifyHandle* handle, const uint8_t* request_json,
                                                            size_t request_len, uint8_t** result_json,
                                                            size_t* result_len) {
  return guarded("kavro_verify_app_attest", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_app_attest called");
    if (!handle || !request_json || !result_json || !result_len) {
      KLOG_ERROR(kTarget, "kavro_verify_app_attest: invalid arguments");
      return InvalidArgument;
    }
    // The request is checked first: bad input gets its own code, never a cached verdict.
    std::int32_t code = Success;
    auto request = read_request<core::AppAttestVerifyRequest>(request_json, request_len, "kavro_verify_app_attest", code);
    if (!request) return code;
    if (answer_from_cache(*handle, request->key_id, result_json, result_len)) return Success;
    KLOG_INFO(kTarget, "Verifying App Attest attestation: key_id={}", log_prefix16(request->key_id));

    auto relayed = relay_on_runtime(*handle, "kavro_verify_app_attest", kVerifyTimeout,
                                    [&](const core::RegistryClient& client) {
                                      return core::verify_app_attest(client, request->attestation, request->key_id,
                                                                     request->nonce);
                                    });
    if (!relayed) return InternalError;

    core::AppAttestVerifyResponse response;
    if (*relayed) {
      response = std::move(*relayed).value();
    } else {
      const std::string failure = relayed->error().to_string();
      KLOG_ERROR(kTarget, "App Attest verification failed: {}", failure);
      response.error = reads_as_expired_nonce(failure)
                           ? "nonce_expired: Nonce already consumed or expired. Get a fresh nonce and re-attest."
                           : fmt::format("Verification failed: {}", failure);
    }
    const std::string summary = core::summarize_app_attest_response(response);
    KLOG_INFO(kTarget, "App Attest verification result: {}", summary);
    // A poisoned lock only costs the cached answer: the verdict still goes to the host.
    (void)store_device_attestation(handle->device_attestation_cache,
                                   {"ios", response.verified, summary, response.error, request->key_id});
    return hand_out(json::to_json(response), result_json, result_len);
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_app_attest_assertion(KavroVerifyHandle* handle,
                                                                      const uint8_t* request_json, size_t request_len,
                                                                      uint8_t** result_json, size_t* result_len) {
  return guarded("kavro_verify_app_attest_assertion", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_app_attest_assertion called");
    if (!handle || !request_json || !result_json || !result_len) {
      KLOG_ERROR(kTarget, "kavro_verify_app_attest_assertion: invalid arguments");
      return InvalidArgument;
    }
    std::int32_t code = Success;
    auto request = read_request<core::AppAttestAssertionRequest>(request_json, request_len,
                                                                 "kavro_verify_app_attest_assertion", code);
    if (!request) return code;
    KLOG_INFO(kTarget, "Verifying App Attest assertion: key_id={}", log_prefix16(request->key_id));

    auto relayed = relay_on_runtime(*handle, "kavro_verify_app_attest_assertion", kVerifyTimeout,
                                    [&](const core::RegistryClient& client) {
                                      return core::verify_app_attest_assertion(client, request->assertion,
                                                                               request->key_id, request->client_data,
                                                                               request->nonce);
                                    });
    if (!relayed) return InternalError;

    core::AppAttestAssertionResponse response;
    if (*relayed) {
      response = std::move(*relayed).value();
    } else {
      const std::string failure = relayed->error().to_string();
      KLOG_ERROR(kTarget, "App Attest assertion verification failed: {}", failure);
      response.error = fmt::format("Assertion verification failed: {}", failure);
    }
    KLOG_INFO(kTarget, "App Attest assertion result: verified={}, counter={}", response.verified,
              response.counter ? fmt::format("Some({})", *response.counter) : std::string("None"));
    return hand_out(json::to_json(response), result_json, result_len);
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_get_app_attest_nonce(KavroVerifyHandle* handle, uint8_t** result_json,
                                                                      size_t* result_len) {
  return guarded("kavro_verify_get_app_attest_nonce", [&]() -> int32_t {
    return relay_nonce_export(
        handle, "kavro_verify_get_app_attest_nonce", kNonceTimeout, "App Attest", "App Attest",
        [](const core::RegistryClient& client) { return core::get_app_attest_nonce(client); }, result_json, result_len);
  });
}
