// Google Play Integrity tokens relayed to the verification registry, which decodes and judges
// them; the library never talks to Google.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavro/core/json/json.hpp"

namespace kavro::core {

struct IntegrityNonce {
  std::string nonce;
  std::string expires_at;  // kept as the registry wrote it
};
constexpr auto json_fields(json::tag<IntegrityNonce>) {
  return json::record("IntegrityNonce", json::field<&IntegrityNonce::nonce>("nonce"),
                      json::field<&IntegrityNonce::expires_at>("expires_at"));
}

// The relay body; both texts pass through untouched (empty ones included).
struct IntegrityVerifyRequest {
  std::string integrity_token;
  std::string nonce;
};
constexpr auto json_fields(json::tag<IntegrityVerifyRequest>) {
  return json::record("IntegrityVerifyRequest", json::field<&IntegrityVerifyRequest::integrity_token>("integrity_token"),
                      json::field<&IntegrityVerifyRequest::nonce>("nonce"));
}

struct DeviceIntegrity {
  bool meets_strong_integrity = false;
  bool meets_device_integrity = false;
  bool meets_basic_integrity = false;
  std::vector<std::string> verdicts;
};
constexpr auto json_fields(json::tag<DeviceIntegrity>) {
  return json::record("DeviceIntegrity",
                      json::field<&DeviceIntegrity::meets_strong_integrity>("meets_strong_integrity", json::defaulted),
                      json::field<&DeviceIntegrity::meets_device_integrity>("meets_device_integrity", json::defaulted),
                      json::field<&DeviceIntegrity::meets_basic_integrity>("meets_basic_integrity", json::defaulted),
                      json::field<&DeviceIntegrity::verdicts>("verdicts", json::defaulted));
}

struct AppIntegrity {
  std::string verdict;
  std::optional<std::string> package_name;
  std::optional<std::int64_t> version_code;
};
constexpr auto json_fields(json::tag<AppIntegrity>) {
  return json::record("AppIntegrity", json::field<&AppIntegrity::verdict>("verdict", json::defaulted),
                      json::field<&AppIntegrity::package_name>("package_name", json::defaulted),
                      json::field<&AppIntegrity::version_code>("version_code", json::defaulted));
}

// Google's licensing verdict as the registry passes it on; never interpreted here.
struct AccountDetails {
  std::string licensing_verdict;
};
constexpr auto json_fields(json::tag<AccountDetails>) {
  return json::record("AccountDetails",
                      json::field<&AccountDetails::licensing_verdict>("licensing_verdict", json::defaulted));
}

// The registry's verdict. `verified` false is a verdict, not a failed call.
struct IntegrityVerifyResponse {
  bool verified = false;
  std::optional<DeviceIntegrity> device_integrity;
  std::optional<AppIntegrity> app_integrity;
  std::optional<AccountDetails> account_details;
  std::optional<std::string> error;
};
constexpr auto json_fields(json::tag<IntegrityVerifyResponse>) {
  return json::record("IntegrityVerifyResponse", json::field<&IntegrityVerifyResponse::verified>("verified"),
                      json::field<&IntegrityVerifyResponse::device_integrity>("device_integrity", json::defaulted),
                      json::field<&IntegrityVerifyResponse::app_integrity>("app_integrity", json::defaulted),
                      json::field<&IntegrityVerifyResponse::account_details>("account_details", json::defaulted),
                      json::field<&IntegrityVerifyResponse::error>("error", json::defaulted));
}

// "FAILED: <error>" or "OK device=<STRONG|DEVICE|BASIC|NONE|N/A> app=<verdict|N/A>".
std::string summarize_integrity_verdict(const IntegrityVerifyResponse& response);

}  // namespace kavro::core
