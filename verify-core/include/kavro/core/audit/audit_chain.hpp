// Verification of an audit trail as one hash chain.
//
// Each entry's hash covers its own fields and the previous entry's hash, so changing any
// entry breaks either its own hash or the link of the entry after it. Signatures are
// self-certifying: each is checked against the key the entry names, and `portal_key_used`
// reports whether every named key was the expected one. A valid result therefore proves the
// chain is intact, not who wrote it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavro/core/audit/audit_records.hpp"

namespace kavro::core {

// The JSON text that an entry's hash covers: the seven chained fields with keys in byte
// order, compact, the payload as a string.
std::string audit_entry_canonical_json(const AuditEntry& entry);
// Lowercase hex SHA-256 of audit_entry_canonical_json.
std::string audit_entry_hash(const AuditEntry& entry);

// Checks the entries in the order given. Never fails: every problem is reported in the result.
// Long trails have their hashes and signatures checked on all available cores; the result and
// the log lines, all emitted on the caller's thread in entry order, are the same either way.
AuditVerificationResult verify_entries(std::span<const AuditEntry> entries,
                                       const std::optional<std::string>& portal_key_id);
// The same on at most `workers` threads, the caller's included (0: one per available core).
AuditVerificationResult verify_entries(std::span<const AuditEntry> entries,
                                       const std::optional<std::string>& portal_key_id, unsigned workers);

}  // namespace kavro::core
