/*
 * Converts audit records to and from JSON through the json Reader and Writer codecs. An AuditEntry
 * can be read from an object, where each key or alias maps to one of eleven field indexes, unknown
 * keys are skipped, and a repeated field is an error. It can also be read from an array that holds
 * the fields by position in kEntryNames order. In both forms the first four fields are required.
 * The other records go through json::from_json, and the writer always emits all eleven entry
 * fields under their canonical names.
 */
#include "kavro/core/audit/audit_records_json.hpp"

#include <array>

namespace kavro::core {
namespace {

constexpr std::string_view kEntryDescription = "struct AuditEntry";
constexpr std::string_view kEntryArrayDescription = "struct AuditEntry with 11 elements";
constexpr std::size_t kEntryFields = 11;
// The required fields are the first four indexes, so a positional array may stop after its fourth
// element.
constexpr std::size_t kRequiredEntryFields = 4;  // event_id, event_timestamp, event_type, originator_id

constexpr std::array<std::string_view, kEntryFields> kEntryNames = {
    "event_id",      "event_timestamp", "event_type", "originator_id", "event_payload", "sequence_number",
    "previous_hash", "entry_hash",      "signature",  "signing_key_id", "actor"};

// Field index for a key, aliases included; kEntryFields for a key that names nothing.
std::size_t entry_field(std::string_view key) {
  struct Alias {
    std::string_view key;
    std::size_t field;
  };
  // An alias resolves to the same index as its canonical name, so {"hash": ..., "entry_hash": ...}
  // fails as a duplicate field, and so does any two of "payload", "details" and "metadata".
  static constexpr Alias kAliases[] = {{"entry_id", 0},  {"timestamp", 1}, {"entity_id", 3}, {"payload", 4},
                                       {"details", 4},   {"metadata", 4},  {"hash", 7}};
  // Canonical names are matched before aliases. kEntryFields serves as the not-found marker.
  for (std::size_t i = 0; i < kEntryFields; ++i)
    if (kEntryNames[i] == key) return i;
  for (const auto& a : kAliases)
    if (a.key == key) return a.field;
  return kEntryFields;
}

// Maps a field index to its member. Every index from 10 upward reaches the default branch and
// fills actor, so callers pass only indexes below kEntryFields.
bool read_entry_field(json::Reader& r, std::size_t field, AuditEntry& e) {
  switch (field) {
    case 0: return r.read_string(e.event_id);
    case 1: return r.read_string(e.event_timestamp);
    case 2: return r.read_string(e.event_type);
    case 3: return r.read_string(e.originator_id);
    case 4: return r.read_string(e.event_payload);
    case 5: return json::Codec<std::uint64_t>::read(r, e.sequence_number);
    case 6: return r.read_string(e.previous_hash);
    case 7: return r.read_string(e.entry_hash);
    case 8: return r.read_string(e.signature);
    case 9: return json::Codec<std::optional<std::string>>::read(r, e.signing_key_id);
    default: return json::Codec<std::optional<std::string>>::read(r, e.actor);
  }
}

template <class T>
Result<T, json::Error> read_whole(std::string_view text) {
  return json::from_json<T>(text);
}

}  // namespace

Result<AuditEntry, json::Error> deserialize_audit_entry(std::string_view json) { return read_whole<AuditEntry>(json); }

Result<AuditVerificationResult, json::Error> deserialize_audit_verification_result(std::string_view json) {
  return read_whole<AuditVerificationResult>(json);
}

Result<ChainSummary, json::Error> deserialize_chain_summary(std::string_view json) {
  return read_whole<ChainSummary>(json);
}

void append_audit_verification_result_json(std::string& out, const AuditVerificationResult& result) {
  json::Writer w(out);
  json::write(w, result);
}

std::string serialize_audit_verification_result(const AuditVerificationResult& result) {
  std::string out;
  out.reserve(128);
  append_audit_verification_result_json(out, result);
  return out;
}

}  // namespace kavro::core

namespace kavro::core::json {

bool Codec<std::pair<std::uint64_t, std::uint64_t>>::read(Reader& r, std::pair<std::uint64_t, std::uint64_t>& v) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  return r.read_seq(kExpected, [&](SeqAccess& seq) {
    std::uint64_t* slots[] = {&v.first, &v.second};
    for (std::size_t i = 0; i < 2; ++i) {
      bool more = false;
      if (!seq.next(more)) return false;
      // A sequence that ends early reports how many elements it had, so [5] fails with length 1
      // against "a tuple of size 2".
      if (!more) return r.invalid_length(i, kExpected);
      if (!Codec<std::uint64_t>::read(r, *slots[i])) return false;
    }
    return true;
  });
}

void Codec<std::pair<std::uint64_t, std::uint64_t>>::write(Writer& w, const std::pair<std::uint64_t, std::uint64_t>& v) {
  w.begin_array();
  w.u64(v.first);
  w.u64(v.second);
  w.end_array();
}

bool Codec<AuditEntry>::read(Reader& r, AuditEntry& e) {
  return r.read_struct(
      kEntryDescription,
      [&](MapAccess& map) {
        std::array<bool, kEntryFields> seen{};
        for (;;) {
          std::string_view key;
          bool more = false;
          if (!map.next_key(key, more)) return false;
          if (!more) break;
          const std::size_t f = entry_field(key);
          if (f == kEntryFields) {
            // The value of an unknown key is skipped, so objects with extra keys still parse.
            if (!map.skip_value()) return false;
            continue;
          }
          // The error names the canonical field even when the repeat came through an alias.
          if (seen[f]) return r.duplicate_field(kEntryNames[f]);
          seen[f] = true;
          if (!map.begin_value() || !read_entry_field(r, f, e)) return false;
        }
        // Optional fields that were absent keep whatever e held before the read.
        for (std::size_t f = 0; f < kRequiredEntryFields; ++f)
          if (!seen[f]) return r.missing_field(kEntryNames[f]);
        return true;
      },
      [&](SeqAccess& seq) {
        for (std::size_t f = 0; f < kEntryFields; ++f) {
          bool more = false;
          if (!seq.next(more)) return false;
          // An array with fewer than four elements fails with the count read, so a three-element
          // array gives length 3. An array of four to ten elements fills those fields and stops.
          if (!more) return f < kRequiredEntryFields ? r.invalid_length(f, kEntryArrayDescription) : true;
          if (!read_entry_field(r, f, e)) return false;
        }
        return true;
      });
}

void Codec<AuditEntry>::write(Writer& w, const AuditEntry& e) {
  w.begin_object();
  // The five text fields are written first, in kEntryNames order. The signature is always written
  // as a string, even when empty, and fields read under an alias come out under the canonical
  // name.
  const std::string* texts[] = {&e.event_id, &e.event_timestamp, &e.event_type, &e.originator_id, &e.event_payload};
  for (std::size_t f = 0; f < 5; ++f) {
    w.key(kEntryNames[f]);
    w.string(*texts[f]);
  }
  w.key("sequence_number");
  w.u64(e.sequence_number);
  w.key("previous_hash");
  w.string(e.previous_hash);
  w.key("entry_hash");
  w.string(e.entry_hash);
  w.key("signature");
  w.string(e.signature);
  w.key("signing_key_id");
  Codec<std::optional<std::string>>::write(w, e.signing_key_id);
  w.key("actor");
  Codec<std::optional<std::string>>::write(w, e.actor);
  w.end_object();
}

}  // namespace kavro::core::json
