// The boxed report. Widths count characters (code points), not bytes: the frame and the
// status marks are multi-byte in UTF-8.
#include <fmt/format.h>

#include "conformance.hpp"

namespace kavro::ffi::conformance {
namespace {

// Levels for ReportLine are 1 for error, 2 for warn and 3 for info; the suite chooses its log call
// by this number.
constexpr int kInfo = 3, kWarn = 2, kError = 1;
constexpr std::string_view kTop = "╔══════════════════════════════════════════════════════════════╗";
constexpr std::string_view kSeparator = "╠══════════════════════════════════════════════════════════════╣";
constexpr std::string_view kBottom = "╚══════════════════════════════════════════════════════════════╝";

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "✓ PASS" is 8
// bytes but counts as 6 characters.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Pads by characters up to width; a string that is already longer is kept whole and never cut.
std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  for (std::size_t n = char_count(s); n < width; ++n) out += ' ';
  return out;
}

// At most 56 bytes: a longer message keeps its first 53 bytes, cut back to a character
// boundary, and gets "...".
std::string shorten(std::string_view message) {
  if (message.size() <= 56) return std::string(message);
  // Backs up from byte 53 while it is a continuation byte, so the cut never splits a character. A
  // 60-byte ASCII message becomes its first 53 bytes plus "...", 56 bytes in all.
  std::size_t cut = 53;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return std::string(message.substr(0, cut)) + "...";
}

}  // namespace

std::size_t ConformanceReport::failed() const {
  std::size_t n = 0;
  // A passed result adds 0 and a failed one adds 1.
  for (const auto& r : results) n += !r.passed;
  return n;
}

std::vector<ReportLine> report_lines(const ConformanceReport& report) {
  std::vector<ReportLine> lines;
  const auto add = [&](int level, std::string text) { lines.push_back({level, std::move(text)}); };
  add(kInfo, std::string(kTop));
  add(kInfo, "║        KAVROVERIFY PLATFORM CONFORMANCE TEST REPORT          ║");
  add(kInfo, std::string(kSeparator));
  add(kInfo, "║ Version:  " + pad_right(report.version, 50) + " ║");
  add(kInfo, "║ Platform: " + pad_right(report.platform, 50) + " ║");
  add(kInfo, "║ Backend:  " + pad_right(report.backend, 50) + " ║");
  add(kInfo, std::string(kSeparator));
  for (const auto& r : report.results) {
    add(kInfo, fmt::format("║ {} {} {:>6}ms ║", r.passed ? "✓ PASS" : "✗ FAIL", pad_right(r.name, 35), r.duration_ms));
    // Only failures get a detail line, logged at warn level, with the message shortened to at most
    // 56 bytes.
    if (!r.passed) add(kWarn, "║   └─ " + pad_right(shorten(r.message), 56) + " ║");
  }
  add(kInfo, std::string(kSeparator));
  const std::size_t failed = report.failed();
  add(kInfo, fmt::format("║ TOTAL: {} passed, {} failed, {} total{}║", report.results.size() - failed, failed,
                         report.results.size(), std::string(21, ' ')));
  // The failure verdict is the only line logged at error level.
  if (failed == 0) add(kInfo, "║                    ✓ ALL TESTS PASSED                        ║");
  else add(kError, "║                    ✗ SOME TESTS FAILED                       ║");
  add(kInfo, std::string(kBottom));
  return lines;
}

}  // namespace kavro::ffi::conformance
