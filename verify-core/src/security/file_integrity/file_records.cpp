#include "kavro/core/file_integrity/file_records.hpp"

namespace kavro::core {

std::string_view file_check_status_text(FileCheckStatus status) noexcept {
  switch (status) {
    case FileCheckStatus::Passed: return "passed";
    case FileCheckStatus::Failed: return "failed";
    case FileCheckStatus::Missing: return "missing";
    case FileCheckStatus::Unreadable: return "unreadable";
  }
  return "unreadable";
}

FileCheckSummary map_file_statuses(FileCheckResult result) {
  FileCheckSummary s;
  s.valid = result.valid;
  s.total_files = result.total_files;
  s.files_checked = result.files_checked;
  s.files_passed = result.files_passed;
  s.files_failed = result.files_failed;
  s.files_missing = result.files_missing;
  s.files_unexpected = result.files_unexpected;
  s.failure_reason = std::move(result.failure_reason);
  s.files_found = result.files_found;
  s.partial_check = result.partial_check;
  for (auto& [path, status] : result.per_file_results) {
    s.per_file_results.emplace_hint(s.per_file_results.end(), path, std::string(file_check_status_text(status)));
  }
  s.unexpected_files = std::move(result.unexpected_files);
  return s;
}

const FileDigestMap& RegistryFileManifest::files() const {
  if (const auto* s = std::get_if<StructuredFileManifest>(&form)) return s->files;
  return std::get<FlatFileManifest>(form).files;
}

}  // namespace kavro::core
