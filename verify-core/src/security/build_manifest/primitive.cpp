/*
 * Builds, prints, hashes and carries in JSON a build primitive: either a kind from a fixed list of
 * known names, or Other with free text. Known kinds map to their position in kKnownNames in both
 * directions. That list, the Kind order, kDebugNames and kVariants must therefore stay aligned,
 * and the static_assert below checks only their sizes.
 */
#include "kavro/core/build_manifest/primitive.hpp"

#include "kavro/common/log.hpp"

namespace kavro::core {
namespace {

using Kind = BuildPrimitive::Kind;

constexpr std::array<std::string_view, 5> kDebugNames = {"Agent", "Verifier", "Registry", "Portal", "Steward"};

}  // namespace

BuildPrimitive BuildPrimitive::known(Kind kind) noexcept {
  BuildPrimitive p;
  p.kind_ = kind;
  return p;
}

BuildPrimitive BuildPrimitive::other(std::string text) {
  BuildPrimitive p;
  p.kind_ = Kind::Other;
  p.text_ = std::move(text);
  return p;
}

std::string BuildPrimitive::debug_form() const {
  if (kind_ == Kind::Other) return "Other(" + log::debug_quote(text_) + ")";
  // Indexes by kind; only known kinds reach this line.
  return std::string(kDebugNames[static_cast<std::size_t>(kind_)]);
}

// Exact, case-sensitive match; any text that is not a known name becomes Other holding that text.
BuildPrimitive build_primitive_from_text(std::string_view text) {
  for (std::size_t i = 0; i < BuildPrimitive::kKnownNames.size(); ++i) {
    if (text == BuildPrimitive::kKnownNames[i]) return BuildPrimitive::known(static_cast<Kind>(i));
  }
  return BuildPrimitive::other(std::string(text));
}

}  // namespace kavro::core

std::size_t std::hash<kavro::core::BuildPrimitive>::operator()(const kavro::core::BuildPrimitive& p) const noexcept {
  const std::size_t position = static_cast<std::size_t>(p.kind());
  // A known kind hashes to its position alone; Other mixes 31 times its text's hash into its
  // position, so equal primitives always hash equal.
  if (p.kind() != kavro::core::BuildPrimitive::Kind::Other) return position;
  return position ^ (std::hash<std::string>{}(p.other_text()) * 31);
}

namespace kavro::core::json {
namespace {

// The JSON variants in declaration order; only `other` carries a value.
constexpr std::array<Variant, 6> kVariants = {
    Variant{"agent", false},  Variant{"verifier", false}, Variant{"registry", false},
    Variant{"portal", false}, Variant{"steward", false},  Variant{"other", true},
};
static_assert(kVariants.size() == BuildPrimitive::kKnownNames.size() + 1);

}  // namespace

bool Codec<BuildPrimitive>::read(Reader& r, BuildPrimitive& v) {
  std::size_t index = 0;
  std::string text;
  // index receives the matched variant's position in kVariants, which becomes the Kind; text is
  // filled only by the payload reader.
  if (!r.read_enum(kVariants, index, [&](Reader& inner, std::size_t) { return inner.read_string(text); })) {
    return false;
  }
  const auto kind = static_cast<BuildPrimitive::Kind>(index);
  v = kind == BuildPrimitive::Kind::Other ? BuildPrimitive::other(std::move(text)) : BuildPrimitive::known(kind);
  return true;
}

void Codec<BuildPrimitive>::write(Writer& w, const BuildPrimitive& v) {
  // A known kind is written as a bare name string; Other is written as a one-key object, e.g.
  // {"other":"x"}.
  if (v.kind() != BuildPrimitive::Kind::Other) {
    w.string(BuildPrimitive::kKnownNames[static_cast<std::size_t>(v.kind())]);
    return;
  }
  w.begin_object();
  w.key("other");
  w.string(v.other_text());
  w.end_object();
}

}  // namespace kavro::core::json
