// The registry's record of a registered agent build, with the build's file manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/file_integrity/file_records.hpp"
#include "kavro/core/json/json.hpp"

namespace kavro::core {

// No member is interpreted or cross-checked on reading: the count need not match the
// manifest and no hash is recomputed.
struct BuildRecord {
  std::string build_id;
  std::string version;
  std::string build_hash;
  std::string file_manifest_hash;
  std::int32_t file_manifest_count = 0;
  RegistryFileManifest file_manifest_json;
  std::vector<std::string> includes_modules;
  std::optional<std::string> source_repo;
  std::optional<std::string> source_commit;
  std::int64_t registered_at = 0;
  std::string status;
};

constexpr auto json_fields(json::tag<BuildRecord>) {
  return json::record("BuildRecord", json::field<&BuildRecord::build_id>("build_id"),
                      json::field<&BuildRecord::version>("version"),
                      json::field<&BuildRecord::build_hash>("build_hash"),
                      json::field<&BuildRecord::file_manifest_hash>("file_manifest_hash"),
                      json::field<&BuildRecord::file_manifest_count>("file_manifest_count"),
                      json::field<&BuildRecord::file_manifest_json>("file_manifest_json"),
                      json::field<&BuildRecord::includes_modules>("includes_modules", json::defaulted),
                      json::field<&BuildRecord::source_repo>("source_repo", json::defaulted),
                      json::field<&BuildRecord::source_commit>("source_commit", json::defaulted),
                      json::field<&BuildRecord::registered_at>("registered_at", json::defaulted),
                      json::field<&BuildRecord::status>("status", json::defaulted));
}

// Reads one build record from host text (already known to be UTF-8); logs nothing.
Result<BuildRecord, json::Error> build_record_from_json(std::string_view json_text);

}  // namespace kavro::core
