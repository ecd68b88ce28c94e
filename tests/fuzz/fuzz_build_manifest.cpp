// The build manifest reader and the canonical payload its signatures cover: the payload of a
// manifest that reads is itself JSON, and a manifest written and read back gives the same payload.
#include "fuzz_support.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/core/build_manifest/manifest.hpp"
#include "kavro/core/json/json.hpp"

namespace core = kavro::core;
namespace json = kavro::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = core::read_build_manifest({data, size});
  if (!manifest) return 0;
  const auto payload = core::build_signing_payload(*manifest);
  const std::string_view payload_text(reinterpret_cast<const char*>(payload.data()), payload.size());
  kavro::fuzz::require(static_cast<bool>(json::from_json<json::Value>(payload_text)), "payload is JSON", payload_text);

  const std::string written = json::to_json(*manifest);
  auto again = core::read_build_manifest(kavro::as_bytes(written));
  kavro::fuzz::require(static_cast<bool>(again), "written manifest reads back", written);
  kavro::fuzz::require(core::build_signing_payload(*again) == payload, "payload survives a write and read", written);
  kavro::fuzz::require(json::to_json(*again) == written, "manifest writes the same bytes twice", written);
  return 0;
}
