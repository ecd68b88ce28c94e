// Weighing what the steward-key sources vouch for: the two rules, one per ConsensusMode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavro/core/config.hpp"
#include "kavro/core/validation/validation_status.hpp"

namespace kavro::core {

// The key material one source vouches for. No lengths are enforced here: an HTTPS source whose
// key text did not decode contributes an empty byte string, which agrees with nothing else.
struct SourceKey {
  std::vector<std::uint8_t> ed25519_key;
  std::vector<std::uint8_t> pqc_fingerprint;
  std::uint64_t revision = 0;

  bool operator==(const SourceKey&) const = default;
};

// A source's error text is present exactly when its reachable flag is false.
struct ValidationResult {
  ValidationStatus status = ValidationStatus::NoSourcesReachable;
  std::optional<SourceKey> consensus_key;
  std::optional<std::string> authoritative_source;  // "HTTPS" or "DNS-fallback"
  bool dns_us_reachable = false;
  std::optional<std::string> dns_us_error;
  bool dns_eu_reachable = false;
  std::optional<std::string> dns_eu_error;
  bool https_reachable = false;
  std::optional<std::string> https_error;
};

// What one validation run collected: the three main sources, the additional HTTPS endpoints in
// configured order, and the failure texts of the main sources.
struct SourceKeys {
  std::optional<SourceKey> dns_us;
  std::optional<SourceKey> dns_eu;
  std::optional<SourceKey> https;
  std::vector<std::optional<SourceKey>> additional;
  std::optional<std::string> dns_us_error;
  std::optional<std::string> dns_eu_error;
  std::optional<std::string> https_error;
};

// Equal byte strings compared in constant time (lengths first, both comparisons always run) and
// revisions at most one apart.
bool keys_agree(const SourceKey& a, const SourceKey& b);

// Byte strings of different lengths are unequal; equal lengths are compared byte for byte
// without an early exit, the per-byte results folded through an optimisation barrier.
bool constant_time_bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// EqualWeight: majority of the three main sources; additional endpoints play no part.
ValidationResult compute_consensus(const SourceKeys& sources);
// HttpsAuthoritative: the HTTPS endpoints decide, DNS only lowers the status or stands in when
// no HTTPS endpoint answered.
ValidationResult compute_https_authoritative_consensus(const SourceKeys& sources);

}  // namespace kavro::core
