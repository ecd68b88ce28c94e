// The registry's steward-key record ("/v1/steward-key"), its post-quantum fingerprint check and
// its reduction to the key material the consensus compares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavro/common/result.hpp"
#include "kavro/core/dns/steward_record.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/core/validation/consensus.hpp"

namespace kavro::core {

struct ClassicalKeyInfo {
  std::string algorithm;
  std::string key;  // Ed25519 public key, standard base64
  std::string key_id;
};
constexpr auto json_fields(json::tag<ClassicalKeyInfo>) {
  return json::record("ClassicalKeyInfo", json::field<&ClassicalKeyInfo::algorithm>("algorithm"),
                      json::field<&ClassicalKeyInfo::key>("key"), json::field<&ClassicalKeyInfo::key_id>("key_id"));
}

struct PqcKeyInfo {
  std::string algorithm;
  std::string key;          // standard base64 with padding
  std::string key_id;
  std::string fingerprint;  // hex SHA-256 of the decoded key, optionally "sha256:"-prefixed
};
constexpr auto json_fields(json::tag<PqcKeyInfo>) {
  return json::record("PqcKeyInfo", json::field<&PqcKeyInfo::algorithm>("algorithm"), json::field<&PqcKeyInfo::key>("key"),
                      json::field<&PqcKeyInfo::key_id>("key_id"), json::field<&PqcKeyInfo::fingerprint>("fingerprint"));
}

struct StewardKeyResponse {
  ClassicalKeyInfo classical;
  PqcKeyInfo pqc;
  std::string signature_mode;
  std::uint64_t revision = 0;
  std::int64_t timestamp = 0;
  std::optional<std::int64_t> next_rotation;
  std::optional<std::string> response_signature_classical;
  std::optional<std::string> response_signature_pqc;
};
constexpr auto json_fields(json::tag<StewardKeyResponse>) {
  return json::record(
      "StewardKeyResponse", json::field<&StewardKeyResponse::classical>("classical"),
      json::field<&StewardKeyResponse::pqc>("pqc"), json::field<&StewardKeyResponse::signature_mode>("signature_mode"),
      json::field<&StewardKeyResponse::revision>("revision"), json::field<&StewardKeyResponse::timestamp>("timestamp"),
      json::field<&StewardKeyResponse::next_rotation>("next_rotation", json::defaulted),
      json::field<&StewardKeyResponse::response_signature_classical>("response_signature_classical", json::defaulted),
      json::field<&StewardKeyResponse::response_signature_pqc>("response_signature_pqc", json::defaulted));
}

// Checks that `pqc.fingerprint` is the SHA-256 of the decoded `pqc.key`. Failures are HttpsErrors:
// "Invalid base64 in PQC key: {}", "Invalid fingerprint hex: {}",
// "PQC key fingerprint mismatch - possible tampering" (also for a fingerprint that is not 32 bytes).
Result<void, VerifyError> check_pqc_fingerprint(const PqcKeyInfo& pqc);

// The key material an HTTPS answer vouches for. A field that does not decode becomes an empty byte
// string; the key still counts as present.
SourceKey source_key_from_response(const StewardKeyResponse& response);
SourceKey source_key_from_record(const StewardRecord& record);

}  // namespace kavro::core
