// What the device-attestation relay exports share: a fresh registry client for the built-in
// primary registry per call (no fallback, no retry), run to its end on the handle's runtime.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "ffi_support.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/registry/device_attestation_relay.hpp"
#include "kavro/core/registry/registry_client.hpp"

namespace kavro::ffi {

// Builds the client with `timeout` and runs the relay coroutine `relay(client)` on the
// handle's runtime, blocking the caller until it ends. A client that cannot be built is a
// failed relay. nullopt, after an ERROR line, when the caller is itself inside the runtime and
// must not wait on it.
template <class F>
auto relay_on_runtime(KavroVerifyHandle& h, std::string_view op, std::chrono::milliseconds timeout, F&& relay) {
  using Relay = std::invoke_result_t<F, const core::RegistryClient&>;
  using R = typename Relay::value_type;
  return block_on_runtime(h, op, [&]() -> R {
    auto client = core::new_registry_client(core::https::network_settings().registry_url, timeout);
    if (!client) return make_err(std::move(client).error());
    return asio::co_spawn(h.runtime->context(), relay(*client), asio::use_future).get();
  });
}

// Hands `json` to the host: Success, or InternalError when the buffer cannot be allocated.
std::int32_t hand_out(const std::string& json, std::uint8_t** out, std::size_t* out_len);

// The body of a nonce export: checks the arguments, fetches a nonce from the registry with
// `fetch(client)` and hands it to the host as JSON. `failure_name` and `success_name` name the
// nonce in the failure and success log lines.
template <class F>
std::int32_t relay_nonce_export(KavroVerifyHandle* handle, std::string_view op, std::chrono::milliseconds timeout,
                                std::string_view failure_name, std::string_view success_name, F&& fetch,
                                std::uint8_t** result_json, std::size_t* result_len) {
  KLOG_DEBUG(kTarget, "{} called", op);
  if (!handle || !result_json || !result_len) {
    KLOG_ERROR(kTarget, "{}: invalid arguments", op);
    return InvalidArgument;
  }
  auto nonce = relay_on_runtime(*handle, op, timeout, std::forward<F>(fetch));
  if (!nonce) return InternalError;
  if (!*nonce) {
    KLOG_ERROR(kTarget, "Failed to get {} nonce: {}", failure_name, nonce->error().to_string());
    return RequestFailed;
  }
  const std::int32_t code = hand_out(core::json::to_json(**nonce), result_json, result_len);
  if (code == Success) KLOG_INFO(kTarget, "{} nonce retrieved successfully", success_name);
  return code;
}

// The first 16 bytes of a text for a log line, cut back to a whole UTF-8 character.
std::string_view log_prefix16(std::string_view text);

}  // namespace kavro::ffi
