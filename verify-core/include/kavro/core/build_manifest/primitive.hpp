// BuildPrimitive: the component a build manifest belongs to. Five components are known by
// name; any other is carried as `Other` with its text.
//
// Forms: on the command line exactly a known name (anything else, "other" included, becomes
// Other); in JSON a known name as a string or as {"name": null}, and Other as {"other": "text"};
// in messages the debug form: Agent, Verifier, ..., Other("text").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kavro/core/json/codec.hpp"
#include "kavro/core/json/reader.hpp"
#include "kavro/core/json/writer.hpp"

namespace kavro::core {

class BuildPrimitive {
 public:
  // Declaration order: the position is part of the hash and of the JSON variant list.
  enum class Kind : std::uint8_t { Agent, Verifier, Registry, Portal, Steward, Other };
  static constexpr std::array<std::string_view, 5> kKnownNames = {"agent", "verifier", "registry", "portal",
                                                                   "steward"};

  BuildPrimitive() = default;
  static BuildPrimitive known(Kind kind) noexcept;  // kind must not be Other
  static BuildPrimitive other(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The text of Other; empty for a known member.
  const std::string& other_text() const noexcept { return text_; }

  // Agent, Verifier, ... or Other("text") with the text in quoted debug form.
  std::string debug_form() const;

  // The same known member, or both Other with byte-identical texts; no case folding.
  friend bool operator==(const BuildPrimitive&, const BuildPrimitive&) = default;

 private:
  Kind kind_ = Kind::Agent;
  std::string text_;
};

// The command-line form: an exact known name gives that member, anything else Other.
BuildPrimitive build_primitive_from_text(std::string_view text);

}  // namespace kavro::core

template <>
struct std::hash<kavro::core::BuildPrimitive> {
  std::size_t operator()(const kavro::core::BuildPrimitive& p) const noexcept;
};

namespace kavro::core::json {

template <>
struct Codec<BuildPrimitive> {
  static bool read(Reader& r, BuildPrimitive& v);
  static void write(Writer& w, const BuildPrimitive& v);
};

}  // namespace kavro::core::json
