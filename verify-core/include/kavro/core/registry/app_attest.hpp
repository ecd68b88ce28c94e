// Apple App Attest evidence relayed to the verification registry, which judges it; the
// library only carries the texts there and the verdict back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavro/core/json/json.hpp"

namespace kavro::core {

// Both members are required: the object needs both keys, and the array form is exactly [nonce,
// expires_at] in that order.
struct AppAttestNonce {
  std::string nonce;
  std::string expires_at;  // kept as the registry wrote it
};
// Found by argument-dependent lookup through json::tag, which gives AppAttestNonce its Codec; the
// member order here is the order of the array form and of the written object.
constexpr auto json_fields(json::tag<AppAttestNonce>) {
  return json::record("AppAttestNonce", json::field<&AppAttestNonce::nonce>("nonce"),
                      json::field<&AppAttestNonce::expires_at>("expires_at"));
}

// The relay body, and also the host's request document; the texts pass through untouched.
struct AppAttestVerifyRequest {
  // Each text goes out exactly as the host gave it; nothing here checks its encoding or length.
  std::string attestation;
  std::string key_id;
  std::string nonce;
};
// All three members are required, so a request missing any key fails to read rather than sending
// an empty text.
constexpr auto json_fields(json::tag<AppAttestVerifyRequest>) {
  return json::record("AppAttestVerifyRequest", json::field<&AppAttestVerifyRequest::attestation>("attestation"),
                      json::field<&AppAttestVerifyRequest::key_id>("key_id"),
                      json::field<&AppAttestVerifyRequest::nonce>("nonce"));
}

// Every member is defaulted, so {} reads as an empty environment with both flags false, taken from
// the in-class initialisers; a key that is present but null is still a type error, since none of
// these is a std::optional.
struct DeviceEnvironment {
  std::string environment;
  bool is_genuine_device = false;
  bool is_unmodified_app = false;
};
constexpr auto json_fields(json::tag<DeviceEnvironment>) {
  // The array form may stop early: [ "production" ] keeps both flags false.
  return json::record("DeviceEnvironment",
                      json::field<&DeviceEnvironment::environment>("environment", json::defaulted),
                      json::field<&DeviceEnvironment::is_genuine_device>("is_genuine_device", json::defaulted),
                      json::field<&DeviceEnvironment::is_unmodified_app>("is_unmodified_app", json::defaulted));
}

// Each member is a std::optional, so it may be absent or null, and either way stays without a
// value.
struct AppIdentity {
  std::optional<std::string> app_id;
  std::optional<std::string> team_id;
  std::optional<std::string> bundle_id;
};
// No member has omit_empty, so the writer puts null for each id that has no value instead of
// leaving the key out.
constexpr auto json_fields(json::tag<AppIdentity>) {
  return json::record("AppIdentity", json::field<&AppIdentity::app_id>("app_id", json::defaulted),
                      json::field<&AppIdentity::team_id>("team_id", json::defaulted),
                      json::field<&AppIdentity::bundle_id>("bundle_id", json::defaulted));
}

struct AttestationReceipt {
  std::string receipt_type;
  std::optional<std::uint32_t> risk_metric;
  // Kept as text, so no date format is checked when reading.
  std::optional<std::string> creation_date;  // kept as text
};
constexpr auto json_fields(json::tag<AttestationReceipt>) {
  return json::record("AttestationReceipt",
                      json::field<&AttestationReceipt::receipt_type>("receipt_type", json::defaulted),
                      json::field<&AttestationReceipt::risk_metric>("risk_metric", json::defaulted),
                      json::field<&AttestationReceipt::creation_date>("creation_date", json::defaulted));
}

// The registry's verdict. `verified` false is a verdict, not a failed call.
struct AppAttestVerifyResponse {
  // The only required member: a reply without "verified" fails to read, while "verified": false
  // reads as a negative verdict.
  bool verified = false;
  // The optional blocks may be absent or null; a block that is present is read as its own record,
  // with that record's rules.
  std::optional<DeviceEnvironment> device_environment;
  std::optional<AppIdentity> app_identity;
  std::optional<AttestationReceipt> receipt;
  std::optional<std::string> error;
};
constexpr auto json_fields(json::tag<AppAttestVerifyResponse>) {
  return json::record("AppAttestVerifyResponse", json::field<&AppAttestVerifyResponse::verified>("verified"),
                      json::field<&AppAttestVerifyResponse::device_environment>("device_environment", json::defaulted),
                      json::field<&AppAttestVerifyResponse::app_identity>("app_identity", json::defaulted),
                      json::field<&AppAttestVerifyResponse::receipt>("receipt", json::defaulted),
                      json::field<&AppAttestVerifyResponse::error>("error", json::defaulted));
}

// All four texts are required and pass through unchanged.
struct AppAttestAssertionRequest {
  std::string assertion;
  std::string key_id;
  std::string client_data;
  std::string nonce;
};
constexpr auto json_fields(json::tag<AppAttestAssertionRequest>) {
  return json::record("AppAttestAssertionRequest", json::field<&AppAttestAssertionRequest::assertion>("assertion"),
                      json::field<&AppAttestAssertionRequest::key_id>("key_id"),
                      json::field<&AppAttestAssertionRequest::client_data>("client_data"),
                      json::field<&AppAttestAssertionRequest::nonce>("nonce"));
}

struct AppAttestAssertionResponse {
  bool verified = false;
  // Absent when the registry sends no counter or sends null; an unsigned 64-bit number otherwise.
  std::optional<std::uint64_t> counter;
  std::optional<std::string> error;
};
constexpr auto json_fields(json::tag<AppAttestAssertionResponse>) {
  return json::record("AppAttestAssertionResponse", json::field<&AppAttestAssertionResponse::verified>("verified"),
                      json::field<&AppAttestAssertionResponse::counter>("counter", json::defaulted),
                      json::field<&AppAttestAssertionResponse::error>("error", json::defaulted));
}

// "FAILED: <error>" or "OK device=<label> env=<environment>".
std::string summarize_app_attest_response(const AppAttestVerifyResponse& response);

}  // namespace kavro::core
