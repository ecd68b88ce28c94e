/*
 * Parses the steward TXT text into a record. The text is split on Unicode white space, and each
 * token holding '=' becomes a name/value pair. Then v, key, pqc_fp, rev and ts are required in
 * that order: each is decoded and checked for value or size, and the first failure is returned as
 * a DNS error. Unknown fields are ignored. Fields keeps string views into the input text, so it
 * lives only as long as the parse call that owns the text.
 */
#include "kavro/core/dns/steward_record.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "kavro/common/base64.hpp"
#include "kavro/core/dns/text_decoders.hpp"

namespace kavro::core {

namespace {

// Decodes one UTF-8 sequence at `pos`; a malformed byte counts as one non-space unit.
char32_t next_code_point(std::string_view s, std::size_t pos, std::size_t& len) {
  // len is set to 1 before decoding, so a malformed lead byte or a truncated sequence advances
  // just one byte and decodes as U+FFFD.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // Gives the six payload bits of the continuation byte at offset i, or -1 if that byte is past
  // the end or is not a continuation byte.
  auto cont = [&](std::size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xc0) == 0x80 ? (b & 0x3f) : -1;
  };
  len = 1;
  if (b0 < 0x80) return b0;
  if ((b0 & 0xe0) == 0xc0) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xfffd;
    len = 2;
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return static_cast<char32_t>(((b0 & 0x1f) << 6) | c1);
  }
  if ((b0 & 0xf0) == 0xe0) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c2 < 0) return 0xfffd;
    len = 3;
    return static_cast<char32_t>(((b0 & 0x0f) << 12) | (c1 << 6) | c2);
  }
  if ((b0 & 0xf8) == 0xf0) {
    const int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c3 < 0) return 0xfffd;
    len = 4;
    return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
  }
  return 0xfffd;
}

// The set matches the Unicode White_Space property, so non-breaking and ideographic spaces also
// separate tokens.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Name/value pairs in text order; lookups take the last one, so a later field replaces an earlier.
class Fields {
 public:
  explicit Fields(std::string_view text) {
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
      std::size_t len = 1;
      const char32_t c = next_code_point(text, pos, len);
      if (is_white_space(c)) {
        if (start != std::string_view::npos) add(text.substr(start, pos - start));
        start = std::string_view::npos;
      } else if (start == std::string_view::npos) {
        start = pos;
      }
      pos += len;
    }
    // The last token has no white space after it, so it is flushed here.
    if (start != std::string_view::npos) add(text.substr(start));
  }

  std::optional<std::string_view> get(std::string_view name) const {
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  }

 private:
  void add(std::string_view token) {
    // Splits at the first '=', so the value may itself contain '=', as base64 padding does:
    // "key=ed25519:AAA=" gives the name "key" and the value "ed25519:AAA=". Tokens without '=' are
    // dropped.
    const auto eq = token.find('=');
    if (eq == std::string_view::npos) return;
    pairs_.emplace_back(token.substr(0, eq), token.substr(eq + 1));
  }
  std::vector<std::pair<std::string_view, std::string_view>> pairs_;
};

Err<VerifyError> fail(std::string message) { return make_err(VerifyError::dns_error(std::move(message))); }

}  // namespace

Result<StewardRecord, VerifyError> parse_steward_txt_record(std::string_view text) {
  const Fields fields(text);
  StewardRecord record;

  const auto v = fields.get("v");
  if (!v) return fail("Missing version field in TXT record");
  // The version match is exact and case-sensitive.
  if (*v != "kavro2") return fail(fmt::format("Unsupported protocol version: {} (expected kavro2)", *v));
  record.version = std::string(*v);

  const auto key = fields.get("key");
  if (!key) return fail("Missing key field in TXT record");
  if (!key->starts_with("ed25519:")) return fail("Key field must be prefixed with 'ed25519:'");
  // substr(8) drops the eight-character "ed25519:" prefix, and the rest must decode to exactly 32
  // bytes.
  auto key_bytes = base64_decode(key->substr(8));
  if (!key_bytes) return fail(fmt::format("Invalid base64 in key field: {}", key_bytes.error()));
  if (key_bytes->size() != 32)
    return fail(fmt::format("Invalid Ed25519 key size: {} bytes (expected 32)", key_bytes->size()));
  record.ed25519_key = std::move(key_bytes).value();

  const auto fp = fields.get("pqc_fp");
  if (!fp) return fail("Missing pqc_fp field in TXT record");
  if (!fp->starts_with("sha256:")) return fail("pqc_fp field must be prefixed with 'sha256:'");
  // substr(7) drops "sha256:"; 64 hex digits make the 32 bytes required below.
  auto fp_bytes = decode_hex_digits(fp->substr(7));
  if (!fp_bytes) return fail(fmt::format("Invalid hex in pqc_fp field: {}", fp_bytes.error()));
  if (fp_bytes->size() != 32)
    return fail(fmt::format("Invalid SHA-256 fingerprint size: {} bytes (expected 32)", fp_bytes->size()));
  record.pqc_fingerprint = std::move(fp_bytes).value();

  const auto rev = fields.get("rev");
  if (!rev) return fail("Missing rev field in TXT record");
  // The value must be unsigned decimal with an optional '+' and must fit in 64 bits; a leading '-'
  // is rejected.
  auto revision = parse_decimal_u64(*rev);
  if (!revision) return fail(fmt::format("Invalid revision number: {}", revision.error()));
  record.revision = *revision;

  const auto ts = fields.get("ts");
  if (!ts) return fail("Missing ts field in TXT record");
  // A signed value is accepted here, unlike rev.
  auto timestamp = parse_decimal_i64(*ts);
  if (!timestamp) return fail(fmt::format("Invalid timestamp: {}", timestamp.error()));
  record.timestamp = *timestamp;

  return record;
}

}  // namespace kavro::core
