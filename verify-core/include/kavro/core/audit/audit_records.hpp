// The audit trail's records: one hash-chained event, and the outcome of verifying a trail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::core {

// One event of the agent's audit trail. Texts are kept exactly as the agent wrote them: the
// timestamp is never parsed and the payload is hashed as the text it is.
struct AuditEntry {
  std::string event_id;
  std::string event_timestamp;
  std::string event_type;
  std::string originator_id;
  std::string event_payload;
  std::uint64_t sequence_number = 0;
  std::string previous_hash;  // entry_hash of the entry before, or "genesis"
  std::string entry_hash;     // lowercase hex SHA-256 of the canonical form
  std::string signature;      // hex Ed25519 signature over the bytes entry_hash encodes, or empty
  std::optional<std::string> signing_key_id;  // hex Ed25519 public key
  std::optional<std::string> actor;           // carried along, used by nothing

  bool operator==(const AuditEntry&) const = default;
};

struct ChainSummary {
  std::pair<std::uint64_t, std::uint64_t> sequence_range{0, 0};  // first, last
  std::uint64_t current_sequence = 0;
  std::string current_hash;
  std::optional<std::string> oldest_entry;
  std::optional<std::string> newest_entry;

  bool operator==(const ChainSummary&) const = default;
};

struct AuditVerificationResult {
  bool valid = false;
  std::uint64_t total_entries = 0;
  std::uint64_t entries_verified = 0;
  bool hash_chain_valid = false;
  bool signatures_valid = false;
  bool genesis_valid = false;
  bool portal_key_used = false;
  std::optional<std::uint64_t> first_tampered_sequence;
  std::vector<std::string> errors;
  std::uint64_t verification_time_ms = 0;
  std::optional<ChainSummary> chain_summary;

  bool operator==(const AuditVerificationResult&) const = default;
};

}  // namespace kavro::core
