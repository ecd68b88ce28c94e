// The manifest records the host hands in and the signed cache file built from them.
#include "fuzz_support.hpp"
#include "kavro/core/manifest_cache/manifest_records.hpp"
#include "kavro/core/manifest_cache/signed_manifest_cache.hpp"

namespace core = kavro::core;
namespace json = kavro::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavro::fuzz::check_write_read_stable;
  // Byte 0 modulo 5 picks the reader; for example a first byte of 7 gives case 2, the build record
  // cache. An empty input yields 5 and reaches default.
  const auto [which, text] = kavro::fuzz::select(data, size, 5);
  switch (which) {
    case 0:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_binary_manifest(t); },
          [](const core::BinaryManifest& m) { return json::to_json(m); }, "BinaryManifest");
      break;
    case 1:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_function_manifest(t); },
          [](const core::FunctionManifest& m) { return json::to_json(m); }, "FunctionManifest");
      break;
    case 2:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_build_record_cache(t); },
          [](const core::BuildRecordCache& m) { return json::to_json(m); }, "BuildRecordCache");
      break;
    case 3:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_manifest_signature(t); },
          [](const kavro::core::ManifestSignature& m) { return json::to_json(m); }, "ManifestSignature");
      break;
    case 4:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_signed_manifest_cache(t); },
          [](const core::SignedManifestCache& c) { return core::manifest_cache_compact_json(c); },
          "SignedManifestCache");
      // The cache is parsed a second time because check_write_read_stable does not hand back the
      // value it read.
      if (auto cache = core::deserialize_signed_manifest_cache(text)) {
        // The digest and the check run over any cache that reads, whatever its members hold.
        (void)core::manifest_cache_digest(*cache);
        // Both results are discarded: the only property is that digesting and verifying run
        // without a memory fault over any cache that parses, whatever its signature fields hold.
        const std::uint8_t key[32] = {};
        (void)core::verify_manifest_cache(*cache, key);
      }
      break;
    default:
      break;
  }
  return 0;
}
