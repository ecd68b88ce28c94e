// Audit entries as the agent writes them (with their older field names) and the verification
// results the library writes and reads back when bundling an attestation.
#include "fuzz_support.hpp"
#include "kavro/core/audit/audit_records_json.hpp"

namespace core = kavro::core;
namespace json = kavro::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavro::fuzz::check_write_read_stable;
  // Picks one of 3 record types from the input; cases 0 through 2 below match that count.
  const auto [which, text] = kavro::fuzz::select(data, size, 3);
  switch (which) {
    case 0:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_audit_entry(t); },
          [](const core::AuditEntry& e) { return json::to_json(e); }, "AuditEntry");
      // Besides the stability check, an entry re-read from its own JSON must compare equal to the
      // first parse, so writing loses no field.
      if (auto e = core::deserialize_audit_entry(text)) {
        auto back = core::deserialize_audit_entry(json::to_json(*e));
        kavro::fuzz::require(back && *back == *e, "AuditEntry round trip equal");
      }
      break;
    case 1:
      // Verification results use their dedicated serializer, not the generic to_json.
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_audit_verification_result(t); },
          [](const core::AuditVerificationResult& r) { return core::serialize_audit_verification_result(r); },
          "AuditVerificationResult");
      break;
    case 2:
      check_write_read_stable(
          text, [](std::string_view t) { return core::deserialize_chain_summary(t); },
          [](const core::ChainSummary& s) { return json::to_json(s); }, "ChainSummary");
      break;
    // Reached only if select returns a value outside 0 to 2.
    default:
      break;
  }
  return 0;
}
