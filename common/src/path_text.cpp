/*
 * Turns raw bytes, such as a path's native form, into valid UTF-8 text, and describes the first
 * UTF-8 error in bytes. probe measures how much of a multi-byte sequence is well formed.
 * lossy_utf8 keeps complete sequences and writes one U+FFFD for each bad prefix, while
 * utf8_error_text reports the first fault by its index. quoted_path passes the lossy text through
 * log::debug_quote.
 */
#include "kavro/common/path_text.hpp"

#include <cstdint>

#include "kavro/common/log.hpp"

namespace kavro {
namespace {

// The UTF-8 encoding of U+FFFD, written once for each bad prefix.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The number of bytes of the well-formed prefix of a sequence starting at `p[0]` (a lead byte
// >= 0x80), and whether that prefix is a complete character.
struct Probe {
  std::size_t length;
  bool complete;
};

Probe probe(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t c = p[0];
  std::size_t need;
  // Narrower second-byte ranges shut out overlong forms, surrogates and code points above
  // 0x10FFFF: after E0 the second byte must be A0 to BF, after ED it must be 80 to 9F.
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c == 0xE0) need = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 3;
  else if (c == 0xED) need = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 3;
  else if (c == 0xF0) need = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 4;
  else if (c == 0xF4) need = 4, hi = 0x8F;
  else return {1, false};
  std::size_t i = 1;
  for (; i < need && i < n; ++i) {
    const std::uint8_t b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  // The length stops at the first bad byte or at the end of input: E2 82 41 gives {2, false}, so
  // 41 is then read again as ASCII.
  return {i, i == need};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i++]);
      continue;
    }
    const Probe pr = probe(p + i, n - i);
    if (pr.complete) out.append(bytes.data() + i, pr.length);
    else out += kReplacement;
    // The probe length is at least 1, so the loop always advances.
    i += pr.length;
  }
  return out;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Probe pr = probe(p + i, n - i);
    if (pr.complete) {
      i += pr.length;
      continue;
    }
    // A valid lead whose prefix reaches the end of input is cut short rather than malformed: E2 82
    // at the very end is reported as incomplete.
    if (i + pr.length == n && p[i] >= 0xC2 && p[i] <= 0xF4) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(pr.length) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string quoted_path(const std::filesystem::path& p) { return log::debug_quote(path_text(p)); }

}  // namespace kavro
