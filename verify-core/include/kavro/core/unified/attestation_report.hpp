// The plain-text report of a full attestation, returned as the result's `diagnostics`: one
// section per local step in run order, then the summary and time lines. Each function appends
// one section; every line ends with a line feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavro/common/result.hpp"
#include "kavro/core/audit/audit_records.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/registry/build_record.hpp"
#include "kavro/core/unified/attestation_records.hpp"
#include "kavro/core/unified/module_checks.hpp"

namespace kavro::core {

// The first `count` characters (whole UTF-8 sequences) of a text; the whole text when shorter.
std::string_view first_chars(std::string_view text, std::size_t count) noexcept;

// What the file step ended with: not run (nullopt), failed, or a result.
using FileStepOutcome = std::optional<Result<IntegrityCheckResult, VerifyError>>;
using ModuleStepOutcome = Result<ModuleIntegrityResult, VerifyError>;

void append_source_report(std::string& out, const SourceCheckResult& sources);
void append_file_report(std::string& out, const FileStepOutcome& outcome, bool skip_file_integrity);
void append_python_report(std::string& out, const PythonStep& step, const BuildRecord* record,
                          const FullAttestationRequest& request);
// `outcome` is null when the request has no agent_version (the step did not run).
void append_module_report(std::string& out, const ModuleStepOutcome* outcome);
// `result` is null when the step did not run.
void append_audit_report(std::string& out, const FullAttestationRequest& request, const AuditVerificationResult* result);
void append_registry_key_report(std::string& out, const FullAttestationRequest& request,
                                std::string_view registry_key_status);
void append_closing_lines(std::string& out, std::uint32_t checks_passed, std::uint32_t checks_total,
                          std::uint8_t level, std::uint64_t elapsed_ms);

}  // namespace kavro::core
