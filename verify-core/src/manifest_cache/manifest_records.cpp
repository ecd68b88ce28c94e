/*
 * Each function parses JSON text into one manifest-cache record type through json::from_json,
 * returning the record or the json::Error that parsing produced.
 */
#include "kavro/core/manifest_cache/manifest_records.hpp"

namespace kavro::core {

Result<BinaryManifest, json::Error> deserialize_binary_manifest(std::string_view json_text) {
  return json::from_json<BinaryManifest>(json_text);
}

Result<FunctionManifest, json::Error> deserialize_function_manifest(std::string_view json_text) {
  return json::from_json<FunctionManifest>(json_text);
}

Result<BuildRecordCache, json::Error> deserialize_build_record_cache(std::string_view json_text) {
  return json::from_json<BuildRecordCache>(json_text);
}

// Only parsing happens here; the signature is not checked against any key.
Result<ManifestSignature, json::Error> deserialize_manifest_signature(std::string_view json_text) {
  return json::from_json<ManifestSignature>(json_text);
}

}  // namespace kavro::core
