// Strict JSON reading and compact or pretty writing of the system's records.
//
// A record declares its name and members once, next to the struct, in a constexpr function
// that argument-dependent lookup finds:
//
//   struct Signature {
//     std::string classical;
//     std::string key_id;
//   };
//   constexpr auto json_fields(json::tag<Signature>) {
//     return json::record("Signature",
//                         json::field<&Signature::classical>("classical"),
//                         json::field<&Signature::key_id>("key_id"));
//   }
//
//   struct Entry {
//     std::string name;                        // required
//     std::uint64_t offset = 0;                // defaulted: may be left out, reads as 0
//     std::optional<std::string> note;         // may be absent or null; written as null
//     std::string first_bytes;                 // defaulted, and left out when empty
//     std::optional<Signature> signature;      // nested record, either form
//     std::vector<std::string> tags;           // "a sequence"
//     std::map<std::string, std::string> files;  // "a map", written in key order
//   };
//   constexpr auto json_fields(json::tag<Entry>) {
//     return json::record("Entry",
//                         json::field<&Entry::name>("name"),
//                         json::field<&Entry::offset>("offset", json::defaulted),
//                         json::field<&Entry::note>("note"),
//                         json::field<&Entry::first_bytes>("first_bytes", json::defaulted | json::omit_empty),
//                         json::field<&Entry::signature>("signature", json::defaulted),
//                         json::field<&Entry::tags>("tags", json::defaulted),
//                         json::field<&Entry::files>("files", json::defaulted));
//   }
//
//   auto entry = json::from_json<Entry>(text);        // Result<Entry, json::Error>
//   if (!entry) return make_err(VerifyError::integrity_error(entry.error().to_string()));
//   std::string out = json::to_json(*entry);          // {"name":"a","offset":0,"note":null,...}
//
// Entry then reads from {"name":"a"} and from ["a"] (an array that ends early leaves the
// members after it at their defaults, an optional one absent), fails on {} with
// "missing field `name` at line 1 column 2", on "x" with
// "invalid type: string \"x\", expected struct Entry at line 1 column 3", on [] with
// "invalid length 0, expected struct Entry with 7 elements at line 1 column 2", and on a
// repeated "name" with "duplicate field `name` at ...". Unknown members are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavro/common/result.hpp"
#include "kavro/core/json/codec.hpp"
#include "kavro/core/json/error.hpp"
#include "kavro/core/json/reader.hpp"
#include "kavro/core/json/record.hpp"
#include "kavro/core/json/value.hpp"
#include "kavro/core/json/writer.hpp"

namespace kavro::core::json {

// Reads exactly one T from a whole JSON text: blanks may surround it, nothing else may follow.
// The bytes are taken as they are; every string that is kept must be valid UTF-8.
// This one reads into `value` (default-constructed by the caller, and left part-filled on
// failure): the error, or nothing.
template <class T>
std::optional<Error> from_json_into(std::string_view text, T& value) {
  Reader r(text);
  if (!Codec<T>::read(r, value) || !r.end()) return r.error();
  return std::nullopt;
}

template <class T>
Result<T, Error> from_json(std::string_view text) {
  T value{};
  if (auto e = from_json_into(text, value)) return make_err(std::move(*e));
  return value;
}

// For codecs: reads one T (default-constructed by the caller) where the reader stands.
template <class T>
[[nodiscard]] bool read(Reader& r, T& value) {
  return Codec<T>::read(r, value);
}

// The same, from bytes (a response body, a file).
template <class T>
Result<T, Error> from_json(std::span<const std::uint8_t> bytes) {
  return from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, value);
  return out;
}

// Two-space indentation, no line break after the last closing bracket.
template <class T>
std::string to_json_pretty(const T& value) {
  std::string out;
  Writer w(out, Layout::Pretty);
  Codec<T>::write(w, value);
  return out;
}

}  // namespace kavro::core::json
