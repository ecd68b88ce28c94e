// The agent file-check records: the manifest the host hands in, the results the exports write
// and the registry's file list in both of its forms.
#include "fuzz_support.hpp"
#include "kavro/core/file_integrity/file_records.hpp"

namespace core = kavro::core;
namespace json = kavro::core::json;

// The first input byte picks one of four record kinds (byte modulo 4) and the remaining bytes are
// the text; an empty input yields 4, which reaches default, so nothing is read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavro::fuzz::check_write_read_stable;
  const auto [which, text] = kavro::fuzz::select(data, size, 4);
  switch (which) {
    case 0:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_file_manifest(t); },
          [](const core::FileManifest& m) { return json::to_json(m); }, "FileManifest");
      break;
    case 1:
      // Results are read with the generic JSON reader but written with the agent's own result
      // serializer, so this checks that the export format reads back through from_json and writes
      // the same bytes on the second pass.
      check_write_read_stable(
          text, [](std::string_view t) { return json::from_json<core::FileCheckResult>(t); },
          [](const core::FileCheckResult& r) { return core::serialize_agent_integrity_result(r); },
          "FileCheckResult");
      break;
    case 2:
      check_write_read_stable(
          text, [](std::string_view t) { return json::from_json<core::FileCheckSummary>(t); },
          [](const core::FileCheckSummary& r) { return json::to_json(r); }, "FileCheckSummary");
      break;
    case 3:
      check_write_read_stable(
          text, [](std::string_view t) { return json::from_json<core::RegistryFileManifest>(t); },
          [](const core::RegistryFileManifest& m) { return json::to_json(m); }, "RegistryFileManifest");
      break;
    default:
      break;
  }
  return 0;
}
