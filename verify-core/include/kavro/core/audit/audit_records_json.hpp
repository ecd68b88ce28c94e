// JSON forms of the audit records. Entries are only read (the agent writes them), under
// their field names or the older names agents still use; results are written for the host
// and read back when an attestation result is bundled.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kavro/common/result.hpp"
#include "kavro/core/audit/audit_records.hpp"
#include "kavro/core/json/json.hpp"

namespace kavro::core {

// One entry from a whole JSON text (blanks around it allowed, nothing else).
Result<AuditEntry, json::Error> deserialize_audit_entry(std::string_view json);

// Compact JSON, members in declaration order, every key present (absent values as null).
void append_audit_verification_result_json(std::string& out, const AuditVerificationResult& result);
std::string serialize_audit_verification_result(const AuditVerificationResult& result);
Result<AuditVerificationResult, json::Error> deserialize_audit_verification_result(std::string_view json);
Result<ChainSummary, json::Error> deserialize_chain_summary(std::string_view json);

}  // namespace kavro::core

namespace kavro::core::json {

// The first and last sequence numbers, as a two-element array.
template <>
struct Codec<std::pair<std::uint64_t, std::uint64_t>> {
  static bool read(Reader& r, std::pair<std::uint64_t, std::uint64_t>& v);
  static void write(Writer& w, const std::pair<std::uint64_t, std::uint64_t>& v);
};

// Hand-written because of the aliases: a field and its alias, or two aliases, count as the
// same member, so giving both is a duplicate named by the main name.
template <>
struct Codec<AuditEntry> {
  static bool read(Reader& r, AuditEntry& v);
  static void write(Writer& w, const AuditEntry& v);
};

}  // namespace kavro::core::json

namespace kavro::core {

constexpr auto json_fields(json::tag<ChainSummary>) {
  return json::record("ChainSummary", json::field<&ChainSummary::sequence_range>("sequence_range"),
                      json::field<&ChainSummary::current_sequence>("current_sequence"),
                      json::field<&ChainSummary::current_hash>("current_hash"),
                      json::field<&ChainSummary::oldest_entry>("oldest_entry"),
                      json::field<&ChainSummary::newest_entry>("newest_entry"));
}

constexpr auto json_fields(json::tag<AuditVerificationResult>) {
  using R = AuditVerificationResult;
  return json::record("AuditVerificationResult", json::field<&R::valid>("valid"),
                      json::field<&R::total_entries>("total_entries"),
                      json::field<&R::entries_verified>("entries_verified"),
                      json::field<&R::hash_chain_valid>("hash_chain_valid"),
                      json::field<&R::signatures_valid>("signatures_valid"),
                      json::field<&R::genesis_valid>("genesis_valid"),
                      json::field<&R::portal_key_used>("portal_key_used"),
                      json::field<&R::first_tampered_sequence>("first_tampered_sequence"),
                      json::field<&R::errors>("errors"),
                      json::field<&R::verification_time_ms>("verification_time_ms"),
                      json::field<&R::chain_summary>("chain_summary"))
      .keeping_optional_positions();
}

}  // namespace kavro::core
