// JSON forms of the audit records. Entries are only read (the agent writes them); results
// are written for the host and read back when an attestation result is bundled.
#pragma once

#include <string>
#include <string_view>

#include "kavro/common/result.hpp"
#include "kavro/core/audit/audit_records.hpp"

namespace kavro::core {

// One entry, under its field names or their aliases. The error is the JSON reader's text.
Result<AuditEntry, std::string> deserialize_audit_entry(std::string_view json);

// Compact JSON, members in declaration order, every key present (absent values as null).
void append_audit_verification_result_json(std::string& out, const AuditVerificationResult& result);
std::string serialize_audit_verification_result(const AuditVerificationResult& result);

}  // namespace kavro::core
