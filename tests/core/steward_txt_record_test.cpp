// The steward TXT record parser: every refusal of its table and the ways a record may be written.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kavro/common/base64.hpp"
#include "kavro/core/dns/steward_record.hpp"
#include "kavro/core/dns/text_decoders.hpp"

namespace kavro::core {
namespace {

// Drives the steward TXT record parser and its text decoders through tests. A helper builds a
// record from five fields with well-formed defaults, so each refusal case changes just one field.
// A parameterized table then checks, for each bad input, the DnsError kind, the exact message and
// its "DNS error: " form. The table also pins the order of checks (v, key, pqc_fp, rev, ts), with
// the first failure reported. Other tests cover accepted layouts, number limits and the decoders'
// left-to-right reporting.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
// 64 hex digits decode to 32 bytes, the size the parser demands; the first byte is 0xce, checked
// below.
const std::string kFp = "ce4e9a0dad1eed8d69c713692a749e6b6c486f79156eca3c2e9ae6db22b633e6";

// With no arguments this yields the record that parses successfully; passing a value replaces only
// that field's text, and an empty string still leaves "name=" in place.
std::string record(const std::string& v = "kavro2", const std::string& key = "ed25519:" + kKey,
                   const std::string& fp = "sha256:" + kFp, const std::string& rev = "7", const std::string& ts = "1700000000") {
  return "v=" + v + " key=" + key + " pqc_fp=" + fp + " rev=" + rev + " ts=" + ts;
}

// One refusal case: name labels the test, text is fed to the parser, message is the exact expected
// error text.
struct Refusal {
  const char* name;
  std::string text;
  std::string message;
};
// Lets gtest print a failing parameter by its name rather than by the struct's raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class TxtRefusal : public ::testing::TestWithParam<Refusal> {};

// The parser reports every refusal in the table as DnsError, and to_string prefixes the message
// with "DNS error: ".
TEST_P(TxtRefusal, ReportsItsMessage) {
  const auto r = parse_steward_txt_record(GetParam().text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, VerifyError::Kind::DnsError);
  EXPECT_EQ(r.error().message, GetParam().message);
  EXPECT_EQ(r.error().to_string(), "DNS error: " + GetParam().message);
}

// Both keys are valid base64 of 31 and 33 bytes, so only the 32-byte size check can refuse them.
const std::string kKey31 = base64_encode(std::vector<std::uint8_t>(31, 7));
const std::string kKey33 = base64_encode(std::vector<std::uint8_t>(33, 7));

// Each case name uses only letters, digits and underscores because gtest builds test names from
// it. In empty_version the message holds two spaces where the version is blank. later_version_wins
// shows the last "v" token overriding the first. short_key_value is shorter than the prefix
// itself. unpadded_key drops the single "=" from the 44-character key, leaving 43. In
// six_bit_rest, five symbols give 30 bits, and the fifth symbol's 6 bits cannot form a byte.
// rev_2_64 is UINT64_MAX plus one, and ts_too_small is INT64_MIN minus one. every_field_wrong
// shows version checked first.
INSTANTIATE_TEST_SUITE_P(
    Table, TxtRefusal,
    ::testing::Values(
        Refusal{"empty", "", "Missing version field in TXT record"},
        Refusal{"white_space_only", " \t\n ", "Missing version field in TXT record"},
        Refusal{"no_equals", "v kavro2 key", "Missing version field in TXT record"},
        Refusal{"upper_case_name", "V=kavro2", "Missing version field in TXT record"},
        Refusal{"wrong_version", record("kavro1"), "Unsupported protocol version: kavro1 (expected kavro2)"},
        Refusal{"empty_version", record(""), "Unsupported protocol version:  (expected kavro2)"},
        Refusal{"later_version_wins", record() + " v=2", "Unsupported protocol version: 2 (expected kavro2)"},
        Refusal{"missing_key", "v=kavro2 pqc_fp=sha256:" + kFp + " rev=1 ts=1", "Missing key field in TXT record"},
        Refusal{"upper_case_prefix", record("kavro2", "ED25519:" + kKey), "Key field must be prefixed with 'ed25519:'"},
        Refusal{"short_key_value", record("kavro2", "ed2551"), "Key field must be prefixed with 'ed25519:'"},
        Refusal{"unpadded_key", record("kavro2", "ed25519:" + kKey.substr(0, 43)), "Invalid base64 in key field: Invalid padding"},
        Refusal{"bad_byte", record("kavro2", "ed25519:*" + kKey.substr(1)), "Invalid base64 in key field: Invalid byte 42, offset 0."},
        Refusal{"six_bit_rest", record("kavro2", "ed25519:AAAAA"), "Invalid base64 in key field: Encoded text cannot have a 6-bit remainder."},
        Refusal{"last_symbol", record("kavro2", "ed25519:AB=="), "Invalid base64 in key field: Invalid last symbol 66, offset 1."},
        Refusal{"key_31", record("kavro2", "ed25519:" + kKey31), "Invalid Ed25519 key size: 31 bytes (expected 32)"},
        Refusal{"key_33", record("kavro2", "ed25519:" + kKey33), "Invalid Ed25519 key size: 33 bytes (expected 32)"},
        Refusal{"missing_fp", "v=kavro2 key=ed25519:" + kKey + " rev=1 ts=1", "Missing pqc_fp field in TXT record"},
        Refusal{"fp_prefix", record("kavro2", "ed25519:" + kKey, "SHA256:" + kFp), "pqc_fp field must be prefixed with 'sha256:'"},
        Refusal{"fp_odd", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp.substr(1)), "Invalid hex in pqc_fp field: Odd number of digits"},
        Refusal{"fp_bad_char", record("kavro2", "ed25519:" + kKey, "sha256:ag" + kFp.substr(2)),
                "Invalid hex in pqc_fp field: Invalid character 'g' at position 1"},
        Refusal{"fp_31", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp.substr(2)),
                "Invalid SHA-256 fingerprint size: 31 bytes (expected 32)"},
        Refusal{"missing_rev", "v=kavro2 key=ed25519:" + kKey + " pqc_fp=sha256:" + kFp + " ts=1", "Missing rev field in TXT record"},
        Refusal{"negative_rev", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, "-1"), "Invalid revision number: invalid digit found in string"},
        Refusal{"rev_2_64", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, "18446744073709551616"),
                "Invalid revision number: number too large to fit in target type"},
        Refusal{"rev_plus_only", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, "+"), "Invalid revision number: invalid digit found in string"},
        Refusal{"rev_empty", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, ""), "Invalid revision number: cannot parse integer from empty string"},
        Refusal{"missing_ts", "v=kavro2 key=ed25519:" + kKey + " pqc_fp=sha256:" + kFp + " rev=1", "Missing ts field in TXT record"},
        Refusal{"ts_empty", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, "1", ""), "Invalid timestamp: cannot parse integer from empty string"},
        Refusal{"ts_minus_only", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, "1", "-"), "Invalid timestamp: invalid digit found in string"},
        Refusal{"ts_too_small", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, "1", "-9223372036854775809"),
                "Invalid timestamp: number too small to fit in target type"},
        Refusal{"ts_too_large", record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, "1", "9223372036854775808"),
                "Invalid timestamp: number too large to fit in target type"},
        Refusal{"every_field_wrong", "v=1 key=x pqc_fp=y rev=z ts=w", "Unsupported protocol version: 1 (expected kavro2)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The key bytes come out equal to their index, matching the base64 in kKey.
TEST(StewardTxtRecord, ReadsAWellFormedRecord) {
  const auto r = parse_steward_txt_record(record());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->version, "kavro2");
  ASSERT_EQ(r->ed25519_key.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(r->ed25519_key[i], i);
  EXPECT_EQ(r->pqc_fingerprint.size(), 32u);
  EXPECT_EQ(r->pqc_fingerprint[0], 0xce);
  EXPECT_EQ(r->revision, 7u);
  EXPECT_EQ(r->timestamp, 1700000000);
}

// Every layout below must parse to the same key, fingerprint, rev and ts as the default record.
TEST(StewardTxtRecord, AcceptsTheVariantsOfItsFormat) {
  const auto base = parse_steward_txt_record(record());
  ASSERT_TRUE(base.ok());
  // Upper-case hex digits are accepted in the fingerprint.
  std::string upper = kFp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Shown in turn: tokens with no "=", unknown names and a bare "=" are skipped; fields may come
  // in any order; tab, newline, CR and the multi-byte sequences shown all separate tokens; a
  // leading "+" and leading zeros are accepted in numbers.
  const std::string variants[] = {
      record("kavro2", "ed25519:" + kKey, "sha256:" + upper),
      "junk x=y  " + record() + " trailing other=1 =",
      "ts=1700000000 rev=7 pqc_fp=sha256:" + kFp + " key=ed25519:" + kKey + " v=kavro2",
      "v=2 " + record(),  // the later "v" wins
      "v=kavro2\tkey=ed25519:" + kKey + "\npqc_fp=sha256:" + kFp + "\r\nrev=7\xc2\xa0ts=1700000000",
      "\xe3\x80\x80v=kavro2\xe2\x80\xa8key=ed25519:" + kKey + "\xc2\x85pqc_fp=sha256:" + kFp + "\xe2\x80\x8arev=+7 ts=+01700000000 ",
  };
  for (const auto& text : variants) {
    const auto r = parse_steward_txt_record(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->ed25519_key, base->ed25519_key) << text;
    EXPECT_EQ(r->pqc_fingerprint, base->pqc_fingerprint) << text;
    EXPECT_EQ(r->revision, 7u) << text;
    EXPECT_EQ(r->timestamp, 1700000000) << text;
  }
}

// 18446744073709551615 is UINT64_MAX and -9223372036854775808 is INT64_MIN, one step inside the
// refusals in the table.
TEST(StewardTxtRecord, KeepsTheExtremesOfItsNumbers) {
  auto r = parse_steward_txt_record(record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, "18446744073709551615", "-9223372036854775808"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->revision, UINT64_MAX);
  EXPECT_EQ(r->timestamp, INT64_MIN);
  // A revision of zero and a negative timestamp are both accepted.
  r = parse_steward_txt_record(record("kavro2", "ed25519:" + kKey, "sha256:" + kFp, "0", "-5"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->revision, 0u);
  EXPECT_EQ(r->timestamp, -5);
  // A value may hold "=" itself: only the first one cuts the token.
  r = parse_steward_txt_record(record() + " note=a=b");
  EXPECT_TRUE(r.ok());
}

// Each decoder stops at the first problem met reading left to right, so the same characters in a
// different order yield a different error.
TEST(TextDecoders, ReportTheFirstProblemMetLeftToRight) {
  // The digits overflow before the "x" is reached, so overflow is reported.
  EXPECT_EQ(parse_decimal_u64("99999999999999999999x").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_decimal_u64("1x99999999999999999999").error(), "invalid digit found in string");
  // A negative value past INT64_MIN is reported as too small, not as an invalid digit.
  EXPECT_EQ(parse_decimal_i64("-99999999999999999999").error(), "number too small to fit in target type");
  EXPECT_EQ(*parse_decimal_i64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(decode_hex_digits("0g").error(), "Invalid character 'g' at position 1");
  EXPECT_EQ(decode_hex_digits("g0").error(), "Invalid character 'g' at position 0");
  // A quote in the input appears escaped as \' inside the error text.
  EXPECT_EQ(decode_hex_digits("00'0").error(), R"(Invalid character '\'' at position 2)");
  // Position counts bytes, so the first byte of this two-byte input is the one reported, at
  // position 0; the character shown in the message is not the raw input byte.
  EXPECT_EQ(decode_hex_digits("\xc3\xa9").error(), "Invalid character '\xc3\x83' at position 0");
  // Mixed case is accepted, and each pair of digits forms one byte.
  EXPECT_EQ(*decode_hex_digits("aBcD"), (std::vector<std::uint8_t>{0xab, 0xcd}));
}

}  // namespace
}  // namespace kavro::core
