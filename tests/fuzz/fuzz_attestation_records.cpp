// The attestation records: the full request and result as they travel between host and
// registry, and the module and source-check records inside them.
#include "fuzz_support.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/core/unified/attestation_records.hpp"
#include "kavro/core/unified/module_records.hpp"
#include "kavro/core/unified/result_member_records.hpp"

namespace core = kavro::core;
namespace json = kavro::core::json;

namespace {

// Writer for record types that have no dedicated serializer: it writes the generic JSON form.
template <class T>
std::string compact(const T& v) {
  return json::to_json(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavro::fuzz::check_write_read_stable;
  // Picks one of 8 record types from the input, along with the text to parse; cases 0 through 7
  // below match that count.
  const auto [which, text] = kavro::fuzz::select(data, size, 8);
  switch (which) {
    case 0:
      // Each case gives check_write_read_stable a parser, the writer for the same type and a label
      // for failure reports.
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_full_attestation_request(t); },
          compact<core::FullAttestationRequest>, "FullAttestationRequest");
      break;
    case 1:
      // The full result is written with its own serializer, not the generic to_json.
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_full_attestation_result(t); },
          [](const core::FullAttestationResult& r) { return core::serialize_full_attestation_result(r); },
          "FullAttestationResult");
      break;
    case 2:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_python_module_hashes(t); },
          [](const std::optional<core::PythonModuleHashes>& h) { return h ? json::to_json(*h) : std::string("null"); },
          "PythonModuleHashes");
      break;
    case 3:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_self_verification_result(t); },
          compact<core::SelfVerificationResult>, "SelfVerificationResult");
      break;
    case 4:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_module_integrity_summary(t); },
          compact<core::ModuleIntegritySummary>, "ModuleIntegritySummary");
      break;
    case 5:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_disk_agent_mismatch(t); },
          compact<core::DiskAgentMismatchMap>, "DiskAgentMismatch");
      break;
    case 6:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_registry_mismatch(t); },
          compact<core::RegistryMismatchMap>, "RegistryMismatch");
      break;
    case 7:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_source_check_result(t); },
          compact<core::SourceCheckResult>, "SourceCheckResult");
      break;
    // Reached only if select returns a value outside 0 to 7.
    default:
      break;
  }
  return 0;
}
