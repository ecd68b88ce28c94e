// BuildManifest: the signed statement that one build of a component produced a given program
// file, its strict JSON reader, and the canonical payload that both of its signatures cover.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/build_manifest/primitive.hpp"
#include "kavro/core/json/record.hpp"
#include "kavro/core/json/value.hpp"
#include "kavro/core/manifest_signature.hpp"

namespace kavro::core {

// The texts are kept exactly as decoded; nothing here interprets them.
struct BuildManifest {
  std::string manifest_schema_version;
  BuildPrimitive primitive;
  std::string build_id;
  std::string target;
  std::string binary_hash;
  std::string binary_version;
  std::string generated_at;
  std::string manifest_hash;
  std::optional<json::Value> extras;  // absent and null both read as none
  ManifestSignature signature;
};

// Member order is the array form's order and the order missing members are reported in.
constexpr auto json_fields(json::tag<BuildManifest>) {
  return json::record("BuildManifest", json::field<&BuildManifest::manifest_schema_version>("manifest_schema_version"),
                      json::field<&BuildManifest::primitive>("primitive"),
                      json::field<&BuildManifest::build_id>("build_id"), json::field<&BuildManifest::target>("target"),
                      json::field<&BuildManifest::binary_hash>("binary_hash"),
                      json::field<&BuildManifest::binary_version>("binary_version"),
                      json::field<&BuildManifest::generated_at>("generated_at"),
                      json::field<&BuildManifest::manifest_hash>("manifest_hash"),
                      json::field<&BuildManifest::extras>("extras"),
                      json::field<&BuildManifest::signature>("signature"));
}

// Reads a manifest from JSON bytes; the error is the reader's text with its position,
// "<message> at line L column C".
Result<BuildManifest, std::string> read_build_manifest(std::span<const std::uint8_t> bytes);

// The canonical payload: one compact JSON object of every member but `signature`, in
// declaration order, written from the decoded values (never copied from the input), extras
// as null when absent, object keys in byte order and doubles in shortest round-trip digits.
// Any tool that signs manifests must produce exactly these bytes.
std::vector<std::uint8_t> build_signing_payload(const BuildManifest& manifest);

}  // namespace kavro::core
