// Reading the agent's audit trail from its SQLite database and from its JSON Lines mirror.
// Both only read: nothing is created, locked for writing or changed.
#pragma once

#include <string>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/audit/audit_records.hpp"
#include "kavro/core/error.hpp"

namespace kavro::core {

// Entries in ascending sequence order as the database returns them. Failures are
// configuration errors whose text names the step that failed.
Result<std::vector<AuditEntry>, VerifyError> read_audit_from_sqlite(const std::string& path);

// Entries of the mirror, one JSON object per line, stably sorted by sequence number.
Result<std::vector<AuditEntry>, VerifyError> read_audit_from_jsonl(const std::string& path);

}  // namespace kavro::core
