/*
 * Reads an audit trail stored as one JSON entry per line and returns the entries sorted by
 * sequence number. The file is read in 8 KiB chunks, which are split on line feeds into a pending
 * line buffer. Each completed line is checked for valid UTF-8, skipped if it holds only white
 * space, and otherwise parsed into an AuditEntry. The first failure ends the read and comes back
 * as a configuration error that names the 1-based line number.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kavro/common/files.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/unique_fd.hpp"
#include "kavro/core/audit/audit_records_json.hpp"
#include "kavro/core/audit/audit_sources.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kTarget = "kavro_verify_core::audit";

// Code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The line must already be valid UTF-8.
bool is_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    char32_t c;
    std::size_t len;
    // The lead byte gives the sequence length and its payload bits, and each continuation byte
    // adds six bits: 0xC2 0xA0 gives (0x02 << 6) | 0x20 = 0xA0, a no-break space, so a line of
    // only those counts as blank. Reading line[i + k] stays inside the line only because
    // finish_line checks the UTF-8 first.
    if (b < 0x80) { c = b; len = 1; }
    else if (b < 0xE0) { c = b & 0x1F; len = 2; }
    else if (b < 0xF0) { c = b & 0x0F; len = 3; }
    else { c = b & 0x07; len = 4; }
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    if (!is_unicode_white_space(c)) return false;
    i += len;
  }
  return true;
}

VerifyError fail(std::string message) { return VerifyError::config_error(std::move(message)); }

}  // namespace

Result<std::vector<AuditEntry>, VerifyError> read_audit_from_jsonl(const std::string& path) {
  log::Span span("read_audit_from_jsonl", {log::Field{"path", log::str(path)}});
  struct stat st {};
  // Any stat failure, not only a missing file, is reported with the "not found" text.
  if (::stat(path.c_str(), &st) != 0) return make_err(fail("Audit JSONL file not found: " + path));
  KLOG_INFO(kTarget, "Opening audit JSONL file: {}", path);

  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return make_err(fail("Failed to open JSONL file: " + os_error_text(std::error_code(errno, std::generic_category()))));
  }

  std::vector<AuditEntry> entries;
  std::string line;
  std::uint64_t line_no = 0;
  // A line feed ends a line, and one carriage return before it goes with it; a last line
  // without a line feed keeps whatever it ends in.
  auto finish_line = [&](bool terminated) -> std::optional<VerifyError> {
    ++line_no;
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) {
      return fail(fmt::format("Failed to read line {}: stream did not contain valid UTF-8", line_no));
    }
    // Blank lines still advance line_no, so the numbers in error texts match the lines of the
    // file.
    if (!is_blank(line)) {
      auto entry = deserialize_audit_entry(line);
      if (!entry) return fail(fmt::format("Failed to parse line {}: {}", line_no, entry.error().to_string()));
      entries.push_back(std::move(entry).value());
    }
    line.clear();
    return std::nullopt;
  };

  std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is retried. Other read errors name line_no + 1, the line that was
      // being read when the error came.
      if (errno == EINTR) continue;
      return make_err(fail(fmt::format("Failed to read line {}: {}", line_no + 1,
                                       os_error_text(std::error_code(errno, std::generic_category())))));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      // With no line feed left in the chunk, the partial line stays buffered and the next read
      // continues it, so a line split across chunks is joined before it is parsed.
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (auto err = finish_line(true)) return make_err(std::move(*err));
    }
  }
  // A file ending in a line feed leaves the buffer empty here and adds no extra line.
  if (!line.empty()) {
    if (auto err = finish_line(false)) return make_err(std::move(*err));
  }

  // A stable sort keeps the file order among entries that share a sequence number.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AuditEntry& a, const AuditEntry& b) { return a.sequence_number < b.sequence_number; });
  KLOG_INFO(kTarget, "Read {} audit entries from JSONL file", entries.size());
  return entries;
}

}  // namespace kavro::core
