// Paths as text for messages, map keys and JSON: byte sequences that are not UTF-8 become
// U+FFFD, one per maximal ill-formed subsequence (the Unicode "best practice" that Rust's
// lossy conversion and most decoders follow).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kavro {

std::string lossy_utf8(std::string_view bytes);
std::string path_text(const std::filesystem::path& p);
// The quoted debug form used by log lines: "…" with escapes.
std::string quoted_path(const std::filesystem::path& p);

}  // namespace kavro
