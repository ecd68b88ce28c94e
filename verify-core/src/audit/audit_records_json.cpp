#include "kavro/core/audit/audit_records_json.hpp"

#include <fmt/format.h>

#include "kavro/common/json_text.hpp"

namespace kavro::core {
namespace {

void append_bool(std::string& out, std::string_view key, bool v) {
  append_json_string(out, key);
  out += v ? ":true," : ":false,";
}

void append_u64(std::string& out, std::string_view key, std::uint64_t v) {
  append_json_string(out, key);
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}", v);
  out += ',';
}

void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  append_json_string(out, key);
  out += ':';
  if (v) append_json_string(out, *v);
  else out += "null";
}

void append_chain_summary(std::string& out, const ChainSummary& s) {
  out += "{\"sequence_range\":[";
  fmt::format_to(std::back_inserter(out), "{},{}", s.sequence_range.first, s.sequence_range.second);
  out += "],";
  append_u64(out, "current_sequence", s.current_sequence);
  append_json_string(out, "current_hash");
  out += ':';
  append_json_string(out, s.current_hash);
  out += ',';
  append_optional_text(out, "oldest_entry", s.oldest_entry);
  out += ',';
  append_optional_text(out, "newest_entry", s.newest_entry);
  out += '}';
}

}  // namespace

void append_audit_verification_result_json(std::string& out, const AuditVerificationResult& r) {
  out += '{';
  append_bool(out, "valid", r.valid);
  append_u64(out, "total_entries", r.total_entries);
  append_u64(out, "entries_verified", r.entries_verified);
  append_bool(out, "hash_chain_valid", r.hash_chain_valid);
  append_bool(out, "signatures_valid", r.signatures_valid);
  append_bool(out, "genesis_valid", r.genesis_valid);
  append_bool(out, "portal_key_used", r.portal_key_used);
  out += "\"first_tampered_sequence\":";
  if (r.first_tampered_sequence) fmt::format_to(std::back_inserter(out), "{}", *r.first_tampered_sequence);
  else out += "null";
  out += ",\"errors\":[";
  for (std::size_t i = 0; i < r.errors.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, r.errors[i]);
  }
  out += "],";
  append_u64(out, "verification_time_ms", r.verification_time_ms);
  out += "\"chain_summary\":";
  if (r.chain_summary) append_chain_summary(out, *r.chain_summary);
  else out += "null";
  out += '}';
}

std::string serialize_audit_verification_result(const AuditVerificationResult& result) {
  std::string out;
  out.reserve(128);
  append_audit_verification_result_json(out, result);
  return out;
}

// Replaced by the strict record reader once the shared JSON reader is in place.
Result<AuditEntry, std::string> deserialize_audit_entry(std::string_view) {
  return make_err(std::string("JSON reader not available"));
}

}  // namespace kavro::core
