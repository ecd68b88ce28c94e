// Declaring a record: its name, its members in declaration order, and how each may be absent.
// A record gets its object form, its array form (members by position) and its writer from
// this one declaration; see json.hpp for an example.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kavro/common/process_state.hpp"
#include "kavro/core/json/codec.hpp"

namespace kavro::core::json {

// Names a type for the declaration functions below, which are found by argument-dependent
// lookup: declare `json_fields(json::tag<T>)` or `json_enum(json::tag<E>)` next to T or E.
template <class T>
struct tag {};

struct FieldOptions {
  // The member may be left out, in the object and in the array form, and then keeps the value
  // it has in a default-constructed record (so in-class initialisers give the default). JSON
  // null is still a type error unless the member is a std::optional. A std::optional member
  // may be left out of both forms without this.
  bool defaulted = false;
  // The writer leaves the member out when it is empty: an empty text, list or map, or an
  // absent optional. Without this an absent optional is written as null.
  bool omit_empty = false;

  friend constexpr FieldOptions operator|(FieldOptions a, FieldOptions b) {
    return {a.defaulted || b.defaulted, a.omit_empty || b.omit_empty};
  }
};
inline constexpr FieldOptions defaulted{true, false};
inline constexpr FieldOptions omit_empty{false, true};

// One member, type-erased so that one compiled reader serves every record.
struct Field {
  std::string_view name;
  bool defaulted = false;  // may be left out in both forms
  bool absent_ok = false;  // defaulted, or a std::optional: may be left out (see Record for arrays)
  bool omit_empty = false;
  bool (*read)(Reader&, void* record) = nullptr;
  void (*write)(Writer&, const void* record) = nullptr;
  bool (*is_empty)(const void* record) = nullptr;
};

namespace detail {
template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <auto Member, class C>
bool read_member(Reader& r, void* obj) {
  using Cls = typename MemberTraits<decltype(Member)>::Class;
  return C::read(r, static_cast<Cls*>(obj)->*Member);
}
template <auto Member, class C>
void write_member(Writer& w, const void* obj) {
  using Cls = typename MemberTraits<decltype(Member)>::Class;
  C::write(w, static_cast<const Cls*>(obj)->*Member);
}
template <auto Member>
bool member_empty(const void* obj) {
  using Cls = typename MemberTraits<decltype(Member)>::Class;
  return is_empty_value(static_cast<const Cls*>(obj)->*Member);
}
}  // namespace detail

// A member of record class C.
template <class C>
struct MemberField {
  Field field;
};

// field<&T::member>("json_key", options): the member is read and written with Codec<its type>,
// or with the codec given as second argument (e.g. field<&T::sig, HexBytes>("signature")).
// A std::optional member may always be absent or null; an array that ends before it leaves it
// absent, unless its record keeps optional positions (Record::keeping_optional_positions).
template <auto Member, class C = Codec<typename detail::MemberTraits<decltype(Member)>::Value>>
constexpr MemberField<typename detail::MemberTraits<decltype(Member)>::Class> field(std::string_view name,
                                                                                    FieldOptions options = {}) {
  using V = typename detail::MemberTraits<decltype(Member)>::Value;
  Field f;
  f.name = name;
  f.defaulted = options.defaulted;
  f.absent_ok = options.defaulted || detail::kIsOptional<V>;
  f.omit_empty = options.omit_empty;
  f.read = &detail::read_member<Member, C>;
  f.write = &detail::write_member<Member, C>;
  f.is_empty = &detail::member_empty<Member>;
  return {f};
}

template <class C, std::size_t N>
struct Record {
  std::string_view name;
  std::string_view description;  // replaces "struct <name>" when set
  std::array<Field, N> fields;
  bool keeps_optional_positions = false;

  // For the rare record whose type description is not "struct <name>".
  constexpr Record described_as(std::string_view text) const {
    Record r = *this;
    r.description = text;
    return r;
  }
  // For records whose array form must hold every member that is not `defaulted`, its
  // std::optional members included (as null when they have no value).
  constexpr Record keeping_optional_positions() const {
    Record r = *this;
    r.keeps_optional_positions = true;
    return r;
  }
};

template <class C, class... Rest>
constexpr Record<C, 1 + sizeof...(Rest)> record(std::string_view name, MemberField<C> first, Rest... rest) {
  static_assert((std::is_same_v<Rest, MemberField<C>> && ...), "all members must belong to one record");
  static_assert(1 + sizeof...(Rest) <= 64, "a record has at most 64 members");
  return {name, {}, {first.field, rest.field...}};
}

// The texts a record's reader puts into its messages, built once per record type.
struct RecordInfo {
  std::string type_description;   // "struct AppAttestNonce"
  std::string array_description;  // "struct AppAttestNonce with 2 elements"; empty when every member has a default
  std::span<const Field> fields;
  bool keeps_optional_positions = false;
};

RecordInfo make_record_info(std::string_view name, std::string_view description, std::span<const Field> fields,
                            bool keeps_optional_positions);
bool read_record(Reader& r, const RecordInfo& info, void* record);
void write_record(Writer& w, const RecordInfo& info, const void* record);

template <class T>
concept JsonRecord = requires { json_fields(tag<T>{}); };

template <JsonRecord T>
const RecordInfo& record_info() {
  static constexpr auto kRecord = json_fields(tag<T>{});
  static constinit ProcessValue<const RecordInfo> info;
  return info.get([] {
    return make_record_info(kRecord.name, kRecord.description, kRecord.fields, kRecord.keeps_optional_positions);
  });
}

template <JsonRecord T>
const std::string& type_description() { return record_info<T>().type_description; }
template <JsonRecord T>
const std::string& array_description() { return record_info<T>().array_description; }

template <JsonRecord T>
struct Codec<T> {
  static bool read(Reader& r, T& v) { return read_record(r, record_info<T>(), &v); }
  static void write(Writer& w, const T& v) { write_record(w, record_info<T>(), &v); }
};

// --- Enumerations written as their names: "Full", read from "Full" or {"Full": null}.
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires { json_enum(tag<E>{}); };

template <JsonEnum E>
struct Codec<E> {
  static constexpr auto kNames = json_enum(tag<E>{});
  static constexpr auto kVariants = [] {
    std::array<Variant, kNames.size()> v{};
    for (std::size_t i = 0; i < kNames.size(); ++i) v[i] = Variant{kNames[i].name, false};
    return v;
  }();
  static bool read(Reader& r, E& v) {
    std::size_t i = 0;
    if (!r.read_enum(kVariants, i)) return false;
    v = kNames[i].value;
    return true;
  }
  static void write(Writer& w, E v) {
    for (const auto& n : kNames) {
      if (n.value == v) return w.string(n.name);
    }
    w.null();  // a value outside the declared names: no JSON form
  }
};

// The name of an enumerator as written, or an empty view for a value without a name.
template <JsonEnum E>
constexpr std::string_view enum_name(E v) {
  for (const auto& n : Codec<E>::kNames) {
    if (n.value == v) return n.name;
  }
  return {};
}

}  // namespace kavro::core::json
