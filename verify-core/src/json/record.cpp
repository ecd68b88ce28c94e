#include "kavro/core/json/record.hpp"

#include <cstdint>

namespace kavro::core::json {

namespace {

// Whether an array form that ends right before `f` leaves it at its default (absent for an
// optional member) instead of failing with "invalid length".
bool may_end_array_before(const RecordInfo& info, const Field& f) {
  return f.defaulted || (f.absent_ok && !info.keeps_optional_positions);
}

std::size_t find_field(std::span<const Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return i;
  }
  return fields.size();
}

}  // namespace

RecordInfo make_record_info(std::string_view name, std::string_view description, std::span<const Field> fields,
                            bool keeps_optional_positions) {
  RecordInfo info;
  info.type_description = description.empty() ? "struct " + std::string(name) : std::string(description);
  info.fields = fields;
  info.keeps_optional_positions = keeps_optional_positions;
  bool array_may_stop_anywhere = true;
  for (const Field& f : fields) array_may_stop_anywhere = array_may_stop_anywhere && may_end_array_before(info, f);
  if (!array_may_stop_anywhere) {
    info.array_description = info.type_description + " with " + std::to_string(fields.size()) + " elements";
  }
  return info;
}

// Object form: members in any order, unknown ones skipped, each known one at most once, then the
// first required member not seen (in declaration order) is reported. Array form: members by
// position; an array that ends early leaves the members with a default at it (an optional one
// absent) and fails at the first member without one.
bool read_record(Reader& r, const RecordInfo& info, void* record) {
  const auto fields = info.fields;
  return r.read_struct(
      info.type_description,
      [&](MapAccess& map) {
        std::uint64_t seen = 0;
        for (;;) {
          std::string_view key;
          bool more = false;
          if (!map.next_key(key, more)) return false;
          if (!more) break;
          const std::size_t i = find_field(fields, key);
          if (i == fields.size()) {
            if (!map.skip_value()) return false;
            continue;
          }
          const std::uint64_t bit = std::uint64_t{1} << i;
          if (seen & bit) return r.duplicate_field(fields[i].name);
          if (!map.begin_value() || !fields[i].read(r, record)) return false;
          seen |= bit;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (!(seen & (std::uint64_t{1} << i)) && !fields[i].absent_ok) return r.missing_field(fields[i].name);
        }
        return true;
      },
      [&](SeqAccess& seq) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          bool more = false;
          if (!seq.next(more)) return false;
          if (!more) {
            if (may_end_array_before(info, fields[i])) continue;
            return r.invalid_length(i, info.array_description);
          }
          if (!fields[i].read(r, record)) return false;
        }
        return true;
      });
}

void write_record(Writer& w, const RecordInfo& info, const void* record) {
  w.begin_object();
  for (const Field& f : info.fields) {
    if (f.omit_empty && f.is_empty(record)) continue;
    w.key(f.name);
    f.write(w, record);
  }
  w.end_object();
}

}  // namespace kavro::core::json
