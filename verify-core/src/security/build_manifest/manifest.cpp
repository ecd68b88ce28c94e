/*
 * Parses a build manifest from JSON bytes, flattening any JSON error to its text. It also rebuilds
 * the exact bytes the signatures cover: a compact JSON object of the manifest's fields in a fixed
 * key order, with extras written as null when absent.
 */
#include "kavro/core/build_manifest/manifest.hpp"

#include "kavro/core/json/json.hpp"

namespace kavro::core {

Result<BuildManifest, std::string> read_build_manifest(std::span<const std::uint8_t> bytes) {
  auto manifest = json::from_json<BuildManifest>(bytes);
  if (!manifest) return make_err(manifest.error().to_string());
  return std::move(manifest).value();
}

// The key order and set are part of the signed format; reordering or adding a key changes the
// bytes and breaks every existing signature.
std::vector<std::uint8_t> build_signing_payload(const BuildManifest& m) {
  std::string out;
  // Exponents carry their sign (1e+16, 2.5e-7) in the payload.
  json::Writer w(out, json::Layout::Compact, json::FloatFormat{.plus_in_exponent = true});
  w.begin_object();
  w.key("manifest_schema_version");
  w.string(m.manifest_schema_version);
  w.key("primitive");
  json::write(w, m.primitive);
  w.key("build_id");
  w.string(m.build_id);
  w.key("target");
  w.string(m.target);
  w.key("binary_hash");
  w.string(m.binary_hash);
  w.key("binary_version");
  w.string(m.binary_version);
  w.key("generated_at");
  w.string(m.generated_at);
  w.key("manifest_hash");
  w.string(m.manifest_hash);
  w.key("extras");
  if (m.extras) {
    json::write(w, *m.extras);
  } else {
    w.null();
  }
  w.end_object();
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace kavro::core
