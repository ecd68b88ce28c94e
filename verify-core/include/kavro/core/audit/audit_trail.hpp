// The three ways an audit trail is verified: the database alone, the mirror alone, and both
// with a cross-check that the mirror holds the same trail.
#pragma once

#include <optional>
#include <string>

#include "kavro/common/result.hpp"
#include "kavro/core/audit/audit_records.hpp"
#include "kavro/core/error.hpp"

namespace kavro::core {

Result<AuditVerificationResult, VerifyError> verify_audit_database(const std::string& db_path,
                                                                   const std::optional<std::string>& portal_key_id);
Result<AuditVerificationResult, VerifyError> verify_audit_jsonl(const std::string& jsonl_path,
                                                                const std::optional<std::string>& portal_key_id);
// The database decides the summary and the tampered sequence; the mirror must match it in
// entry count and final hash. The mirror's own error texts are not repeated.
Result<AuditVerificationResult, VerifyError> verify_audit_full(const std::string& db_path,
                                                               const std::string& jsonl_path,
                                                               const std::optional<std::string>& portal_key_id);

// What a verification that could not run at all reports: every flag false, nothing counted,
// and the one error "Verification error: <error>".
AuditVerificationResult audit_failure_result(const VerifyError& error);

}  // namespace kavro::core
