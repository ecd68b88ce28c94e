// The registry's answer about one agent key. Nothing in it is interpreted here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavro/core/json/json.hpp"

namespace kavro::core {

// Members whose field in json_fields below is not marked defaulted (found, key_id, org_id, status,
// status_code) must be present when read; the others may be missing and then keep the initial
// values given here.
struct KeyVerificationResponse {
  bool found = false;
  std::optional<std::string> key_id;
  std::optional<std::string> org_id;
  std::string status;
  // Kept beside the text status as the registry sent it; nothing here checks that the two agree.
  std::int32_t status_code = 0;
  std::optional<std::string> ed25519_fingerprint;
  std::optional<std::string> ml_dsa_65_fingerprint;
  std::optional<std::string> ed25519_public_key;
  std::optional<std::string> ml_dsa_65_public_key;
  // Empty when the reply leaves this out, which is not the same as a stored zero.
  std::optional<std::int64_t> activated_at;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::string> revocation_reason;
};

// In the array form the first five values are required; `key_id` and `org_id` may be null there.
constexpr auto json_fields(json::tag<KeyVerificationResponse>) {
  using K = KeyVerificationResponse;
  // The entries' order is the array form's order, so moving one changes which positional values
  // are required.
  return json::record("KeyVerificationResponse", json::field<&K::found>("found"), json::field<&K::key_id>("key_id"),
                      json::field<&K::org_id>("org_id"), json::field<&K::status>("status"),
                      json::field<&K::status_code>("status_code"),
                      json::field<&K::ed25519_fingerprint>("ed25519_fingerprint", json::defaulted),
                      json::field<&K::ml_dsa_65_fingerprint>("ml_dsa_65_fingerprint", json::defaulted),
                      json::field<&K::ed25519_public_key>("ed25519_public_key", json::defaulted),
                      json::field<&K::ml_dsa_65_public_key>("ml_dsa_65_public_key", json::defaulted),
                      json::field<&K::activated_at>("activated_at", json::defaulted),
                      json::field<&K::revoked_at>("revoked_at", json::defaulted),
                      json::field<&K::revocation_reason>("revocation_reason", json::defaulted));
}

}  // namespace kavro::core
