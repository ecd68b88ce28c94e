/*
 * Converts file check results into their reported summary form and moves file manifests in and out
 * of JSON. A registry manifest may arrive as a structured object or as a flat path-to-digest map.
 * Both of its readers re-parse one buffered value, trying the structured form first and then the
 * flat one, and keep whichever parses to the end.
 */
#include "kavro/core/file_integrity/file_records.hpp"

namespace kavro::core {

std::string_view file_check_status_text(FileCheckStatus status) noexcept { return json::enum_name(status); }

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
  // Source entries arrive in key order, so hinting at the end lets each insert go straight to the
  // back.
  for (auto& [path, status] : result.per_file_results) {
    s.per_file_results.emplace_hint(s.per_file_results.end(), path, std::string(file_check_status_text(status)));
  }
  s.unexpected_files = std::move(result.unexpected_files);
  return s;
}

Result<FileManifest, json::Error> deserialize_file_manifest(std::string_view json_text) {
  return json::from_json<FileManifest>(json_text);
}

bool deserialize_file_check_summary(json::Reader& reader, std::optional<FileCheckSummary>& out) {
  return json::Codec<std::optional<FileCheckSummary>>::read(reader, out);
}

void serialize_file_check_summary(json::Writer& writer, std::string_view name,
                                  const std::optional<FileCheckSummary>& summary) {
  writer.key(name);
  json::write(writer, summary);
}

std::string serialize_agent_integrity_result(const FileCheckResult& result) { return json::to_json(result); }

const FileDigestMap& RegistryFileManifest::files() const {
  if (const auto* s = std::get_if<StructuredFileManifest>(&form)) return s->files;
  // Either form yields the same path-to-digest map.
  return std::get<FlatFileManifest>(form).files;
}

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum FileManifest";

// Tries the two forms on one buffered value, in order.
bool read_registry_file_manifest(std::string_view raw, int depth, RegistryFileManifest& out) {
  {
    json::Reader r(raw, depth);
    StructuredFileManifest s;
    // r.end() rejects trailing input, so a value that only partly matches the structured form
    // falls through to the flat one.
    if (json::Codec<StructuredFileManifest>::read(r, s) && r.end()) {
      out.form = std::move(s);
      return true;
    }
  }
  // A fresh reader restarts from the beginning, discarding the first attempt's position and error.
  json::Reader r(raw, depth);
  FlatFileManifest f;
  if (json::Codec<FileDigestMap>::read(r, f.files) && r.end()) {
    out.form = std::move(f);
    return true;
  }
  return false;
}

}  // namespace

// The value is written back to text so both forms are parsed by the same reader the streaming
// codec uses, at the full depth limit.
Result<RegistryFileManifest, std::string> deserialize_registry_file_manifest(const json::Value& value) {
  std::string text;
  json::Writer w(text);
  json::write(w, value);
  RegistryFileManifest m;
  if (!read_registry_file_manifest(text, json::Reader::kDepthLimit, m)) return make_err(std::string(kNoVariant));
  return m;
}

}  // namespace kavro::core

namespace kavro::core::json {

bool Codec<RegistryFileManifest>::read(Reader& r, RegistryFileManifest& v) {
  // Depth is taken before capturing, so re-parsing the captured value keeps the caller's remaining
  // nesting budget rather than starting a fresh one.
  const int depth = r.remaining_depth();
  std::string_view raw;
  if (!r.capture_value(raw)) return false;
  if (read_registry_file_manifest(raw, depth, v)) return true;
  // Fails at the reader's current position with the same message
  // deserialize_registry_file_manifest returns.
  return r.fail_here(std::string(kNoVariant));
}

void Codec<RegistryFileManifest>::write(Writer& w, const RegistryFileManifest& v) {
  // Writes back the same shape the manifest was read from.
  if (const auto* s = std::get_if<StructuredFileManifest>(&v.form)) {
    json::write(w, *s);
  } else {
    json::write(w, std::get<FlatFileManifest>(v.form).files);
  }
}

}  // namespace kavro::core::json
