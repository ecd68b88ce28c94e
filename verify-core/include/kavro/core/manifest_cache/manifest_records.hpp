// The records that describe a published build of the library and the build registered for the
// agent. The registry serves them, the host hands them in and the manifest cache keeps them.
// They carry their content unchanged: no hash, name or number is checked here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kavro/common/result.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/core/manifest_signature.hpp"  // the hybrid signature block, shared with build manifests

namespace kavro::core {

// Maps are std::map<std::string, …>, so every written map lists its keys in ascending byte order
// and a record read, written, read and written again gives the same bytes.

struct BinaryManifest {
  std::string version;
  std::map<std::string, std::string> binaries;  // target triple to hash of the library file
  std::string generated_at;                     // empty when the source gave none
};

struct FunctionEntry {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string hash;
  std::string first_bytes;  // left out of the JSON when empty
};

struct ManifestMetadata {
  std::uint64_t exec_segment_vaddr = 0;
  std::uint64_t text_section_vaddr = 0;
  std::uint64_t text_section_offset = 0;
};

struct FunctionManifest {
  std::string version;
  std::string target;
  std::string binary_hash;
  std::string binary_version;
  std::string generated_at;
  std::map<std::string, FunctionEntry> functions;  // the key is kept as given, not compared with `name`
  std::string manifest_hash;
  ManifestSignature signature;
  ManifestMetadata metadata;  // three zeros when the source gave none
};

// The summary of a registered build that the manifest cache keeps.
struct BuildRecordCache {
  std::string version;
  std::map<std::string, std::string> files;  // file path to hash text
  std::string manifest_hash;
};

constexpr auto json_fields(json::tag<BinaryManifest>) {
  return json::record("BinaryManifest", json::field<&BinaryManifest::version>("version"),
                      json::field<&BinaryManifest::binaries>("binaries"),
                      json::field<&BinaryManifest::generated_at>("generated_at", json::defaulted));
}

constexpr auto json_fields(json::tag<FunctionEntry>) {
  return json::record("FunctionEntry", json::field<&FunctionEntry::name>("name"),
                      json::field<&FunctionEntry::offset>("offset"), json::field<&FunctionEntry::size>("size"),
                      json::field<&FunctionEntry::hash>("hash"),
                      json::field<&FunctionEntry::first_bytes>("first_bytes", json::defaulted | json::omit_empty));
}

constexpr auto json_fields(json::tag<ManifestMetadata>) {
  return json::record("ManifestMetadata",
                      json::field<&ManifestMetadata::exec_segment_vaddr>("exec_segment_vaddr", json::defaulted),
                      json::field<&ManifestMetadata::text_section_vaddr>("text_section_vaddr", json::defaulted),
                      json::field<&ManifestMetadata::text_section_offset>("text_section_offset", json::defaulted));
}

constexpr auto json_fields(json::tag<FunctionManifest>) {
  return json::record("FunctionManifest", json::field<&FunctionManifest::version>("version"),
                      json::field<&FunctionManifest::target>("target"),
                      json::field<&FunctionManifest::binary_hash>("binary_hash"),
                      json::field<&FunctionManifest::binary_version>("binary_version"),
                      json::field<&FunctionManifest::generated_at>("generated_at"),
                      json::field<&FunctionManifest::functions>("functions"),
                      json::field<&FunctionManifest::manifest_hash>("manifest_hash"),
                      json::field<&FunctionManifest::signature>("signature"),
                      json::field<&FunctionManifest::metadata>("metadata", json::defaulted));
}

constexpr auto json_fields(json::tag<BuildRecordCache>) {
  return json::record("BuildRecordCache", json::field<&BuildRecordCache::version>("version"),
                      json::field<&BuildRecordCache::files>("files"),
                      json::field<&BuildRecordCache::manifest_hash>("manifest_hash"));
}

// Each reads one whole JSON document; the error text is json::Error::to_string().
Result<BinaryManifest, json::Error> deserialize_binary_manifest(std::string_view json_text);
Result<FunctionManifest, json::Error> deserialize_function_manifest(std::string_view json_text);
Result<BuildRecordCache, json::Error> deserialize_build_record_cache(std::string_view json_text);
Result<ManifestSignature, json::Error> deserialize_manifest_signature(std::string_view json_text);

// The registry client's name for the function-manifest reader of host text.
inline Result<FunctionManifest, json::Error> function_manifest_from_json(std::string_view json_text) {
  return deserialize_function_manifest(json_text);
}

}  // namespace kavro::core
