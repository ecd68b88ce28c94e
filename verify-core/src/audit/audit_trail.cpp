/*
 * Verifies an audit trail from the SQLite database, from the JSONL mirror, or from both. The
 * single-source functions read entries and hand them to verify_entries with the optional portal
 * key id. verify_audit_full runs both in turn and stops at the first read or verify error. It then
 * cross-checks the two results on entry count and final chain hash and merges their flags.
 * audit_failure_result turns an error into a result carrying only its message.
 */
#include "kavro/core/audit/audit_trail.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kavro/common/log.hpp"
#include "kavro/core/audit/audit_chain.hpp"
#include "kavro/core/audit/audit_sources.hpp"

namespace kavro::core {

Result<AuditVerificationResult, VerifyError> verify_audit_database(const std::string& db_path,
                                                                   const std::optional<std::string>& portal_key_id) {
  log::Span span("verify_audit_database", {log::Field{"path", log::str(db_path)}});
  auto entries = read_audit_from_sqlite(db_path);
  if (!entries) return make_err(std::move(entries).error());
  return verify_entries(*entries, portal_key_id);
}

Result<AuditVerificationResult, VerifyError> verify_audit_jsonl(const std::string& jsonl_path,
                                                                const std::optional<std::string>& portal_key_id) {
  log::Span span("verify_audit_jsonl", {log::Field{"path", log::str(jsonl_path)}});
  auto entries = read_audit_from_jsonl(jsonl_path);
  if (!entries) return make_err(std::move(entries).error());
  return verify_entries(*entries, portal_key_id);
}

// The database is verified first, and an error there returns before the mirror is read.
Result<AuditVerificationResult, VerifyError> verify_audit_full(const std::string& db_path,
                                                               const std::string& jsonl_path,
                                                               const std::optional<std::string>& portal_key_id) {
  log::Span span("verify_audit_full", {});
  const auto start = std::chrono::steady_clock::now();
  auto db = verify_audit_database(db_path, portal_key_id);
  if (!db) return make_err(std::move(db).error());
  auto mirror = verify_audit_jsonl(jsonl_path, portal_key_id);
  if (!mirror) return make_err(std::move(mirror).error());

  AuditVerificationResult r;
  // The merged error list starts from the database's errors only, followed by any cross-check
  // mismatches.
  r.errors = db->errors;
  bool cross_check_failed = false;
  if (db->total_entries != mirror->total_entries) {
    r.errors.push_back(
        fmt::format("Entry count mismatch: SQLite={}, JSONL={}", db->total_entries, mirror->total_entries));
    cross_check_failed = true;
  }
  // Final hashes are compared only when both sides produced a chain summary; if either is missing,
  // only the count check applies.
  if (db->chain_summary && mirror->chain_summary &&
      db->chain_summary->current_hash != mirror->chain_summary->current_hash) {
    r.errors.push_back(fmt::format("Final hash mismatch: SQLite={}, JSONL={}", db->chain_summary->current_hash,
                                   mirror->chain_summary->current_hash));
    cross_check_failed = true;
  }
  // The result is valid only when both sources are valid on their own and neither cross-check
  // failed. The flags below are likewise the AND of both sides.
  r.valid = db->valid && mirror->valid && !cross_check_failed;
  r.total_entries = db->total_entries;
  // Counts entries checked in both sources, so two matching sources of 10 entries each give 20
  // here while total_entries stays 10.
  r.entries_verified = db->entries_verified + mirror->entries_verified;
  r.hash_chain_valid = db->hash_chain_valid && mirror->hash_chain_valid;
  r.signatures_valid = db->signatures_valid && mirror->signatures_valid;
  r.genesis_valid = db->genesis_valid && mirror->genesis_valid;
  r.portal_key_used = db->portal_key_used && mirror->portal_key_used;
  // Takes the database's first tampered sequence when it has one, otherwise the mirror's.
  r.first_tampered_sequence = db->first_tampered_sequence ? db->first_tampered_sequence : mirror->first_tampered_sequence;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The time covers both reads and verifications on the steady clock, and a negative duration is
  // clamped to 0.
  r.verification_time_ms =
      elapsed.count() < 0 ? 0
                          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The chain summary reported is the database's.
  r.chain_summary = std::move(db->chain_summary);
  return r;
}

// Only the error list is set, to one "Verification error: " line; every other field keeps its
// default.
AuditVerificationResult audit_failure_result(const VerifyError& error) {
  AuditVerificationResult r;
  r.errors.push_back("Verification error: " + error.to_string());
  return r;
}

}  // namespace kavro::core
