// Paths as text for messages, map keys and JSON: byte sequences that are not UTF-8 become
// U+FFFD, one per maximal ill-formed subsequence (the Unicode "best practice" that Rust's
// lossy conversion and most decoders follow).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

std::string lossy_utf8(std::string_view bytes);
// Why `bytes` is not UTF-8, in the decoder's usual words ("invalid utf-8 sequence of 1 bytes
// from index 3", "incomplete utf-8 byte sequence from index 5"); nullopt when it is.
std::optional<std::string> utf8_error_text(std::string_view bytes);
std::string path_text(const std::filesystem::path& p);
// The quoted debug form used by log lines: "…" with escapes.
std::string quoted_path(const std::filesystem::path& p);

// Whether a path text holds a NUL byte. Such a text names no file: the system would read it
// only up to the NUL, which is another path.
inline bool path_holds_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

}  // namespace kavro
