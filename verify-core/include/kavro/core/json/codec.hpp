// How each C++ type is read from and written to JSON. Codec<T> has
//   static bool read(Reader&, T&)       -- into a default-constructed T; false on failure
//   static void write(Writer&, const T&)
// Provided: std::string, bool, every integer type (named u8 ... u64, i8 ... i64 in messages),
// double, std::optional<T> (null or absent), std::vector<T> ("a sequence"), std::map<std::string,
// T> ("a map"; a repeated key keeps its last value; written in ascending byte order of the
// keys), Value, records (record.hpp) and enumerations with names (record.hpp). HexBytes is an
// opt-in codec for a byte string written as hexadecimal text.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kavro/core/json/reader.hpp"
#include "kavro/core/json/value.hpp"
#include "kavro/core/json/writer.hpp"

namespace kavro::core::json {

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8)
struct Codec<T> {
  static constexpr std::string_view kName = detail::integer_name<T>();
  static bool read(Reader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      if (!r.read_signed(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kName)) return false;
      v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      if (!r.read_unsigned(x, std::numeric_limits<T>::max(), kName)) return false;
      v = static_cast<T>(x);
    }
    return true;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v); else w.u64(v);
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) { return r.read_f64(v); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v) {
    bool was_null = false;
    if (!r.read_null(was_null)) return false;
    if (was_null) {
      v.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(r, inner)) return false;
    v = std::move(inner);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v); else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& v) {
    v.clear();
    return r.read_seq("a sequence", [&](SeqAccess& seq) {
      for (;;) {
        bool more = false;
        if (!seq.next(more)) return false;
        if (!more) return true;
        if (!Codec<T>::read(r, v.emplace_back())) return false;
      }
    });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& r, std::map<std::string, T>& v) {
    v.clear();
    return r.read_map("a map", [&](MapAccess& map) {
      for (;;) {
        std::string_view k;
        bool more = false;
        if (!map.next_key(k, more)) return false;
        if (!more) return true;
        std::string key(k);  // the view dies with the next read
        if (!map.begin_value()) return false;
        T item{};
        if (!Codec<T>::read(r, item)) return false;
        v.insert_or_assign(std::move(key), std::move(item));
      }
    });
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& v) { return r.read_value(v); }
  static void write(Writer& w, const Value& v);
};

// A member whose absence is a plain value (an empty text, say) rather than a std::optional, for
// records that also take JSON null as absent: null leaves the member at its default, anything
// else is read as a T. Written as a T.
template <class T>
struct NullAsDefault {
  static bool read(Reader& r, T& v) {
    bool was_null = false;
    if (!r.read_null(was_null)) return false;
    return was_null || Codec<T>::read(r, v);
  }
  static void write(Writer& w, const T& v) { Codec<T>::write(w, v); }
};

// A byte string as hexadecimal text: written in lowercase, read in either case. An odd length
// fails with "Odd number of digits", a bad character with "Invalid character 'g' at position 3";
// a value that is not a string expects "a hex encoded string".
struct HexBytes {
  static bool read(Reader& r, std::vector<std::uint8_t>& v);
  static void write(Writer& w, const std::vector<std::uint8_t>& v);
};

// Whether a member counts as empty for FieldOptions::omit_empty.
template <class T>
bool is_empty_value(const T& v) {
  if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

}  // namespace kavro::core::json
