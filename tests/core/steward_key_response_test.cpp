// The HTTPS steward-key record: reading it, checking its post-quantum fingerprint and reducing
// it to the key material the consensus compares.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "event_recorder.hpp"
#include "kavro/common/base64.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/validation/steward_key_response.hpp"

namespace kavro::core {
namespace {

// kPqcFp is the fingerprint the tests treat as matching kPqcKey: the "prefixed" and "bare" rows
// pass with it.
const std::vector<std::uint8_t> kPqcKey(1952, 1);
const std::string kPqcB64 = base64_encode(kPqcKey);
const std::string kPqcFp = "594bdcb078a5b2534d67a0685557d748654fcfea8f3c363f476e01c10a8f95bb";

// Splices extra in just before the closing brace and inserts revision as raw text, so malformed
// numbers and duplicate members can be written into an otherwise valid record.
std::string body(const std::string& extra = "", const std::string& revision = "7") {
  return R"({"classical":{"algorithm":"Ed25519","key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","key_id":"c1"},)"
         R"("pqc":{"algorithm":"ML-DSA-65","key":")" + kPqcB64 + R"(","key_id":"p1","fingerprint":"sha256:)" + kPqcFp +
         R"("},"signature_mode":"hybrid","revision":)" + revision + R"(,"timestamp":1700000000)" + extra + "}";
}

TEST(StewardKeyResponse, ReadsTheRecordAndItsOptionalMembers) {
  // Each variant must still parse: a null or negative next_rotation, an unknown member, and the
  // signature members with one of them null.
  for (const std::string extra : {"", R"(,"next_rotation":null)", R"(,"next_rotation":-3,"unknown":[1])",
                                  R"(,"response_signature_classical":"s","response_signature_pqc":null)"}) {
    const auto r = json::from_json<StewardKeyResponse>(body(extra));
    ASSERT_TRUE(r.ok()) << extra << ": " << r.error().to_string();
    EXPECT_EQ(r->revision, 7u);
    EXPECT_EQ(r->pqc.algorithm, "ML-DSA-65");
  }
  // Revision 0 is accepted as a valid revision.
  EXPECT_TRUE(json::from_json<StewardKeyResponse>(body("", "0")).ok());
  // Each input must be rejected: a negative or fractional revision, an empty object, empty text, a
  // second "timestamp" member added by extra, and text after the closing brace.
  for (const std::string& bad : {body("", "-1"), body("", "1.5"), std::string("{}"), std::string(""),
                                body(R"(,"timestamp":1)"), body() + "x"}) {
    EXPECT_FALSE(json::from_json<StewardKeyResponse>(bad).ok()) << bad;
  }
  std::string no_mode = body();
  // Removes exactly the 26 characters of "signature_mode":"hybrid", together with its comma, so
  // the record stays valid JSON and fails only because that member is missing.
  no_mode.replace(no_mode.find(R"("signature_mode":"hybrid",)"), 26, "");
  EXPECT_FALSE(json::from_json<StewardKeyResponse>(no_mode).ok());
}

struct FpCase {
  const char* name;
  std::string key;
  std::string fingerprint;
  // An empty error means the row is expected to pass the check.
  std::string error;  // empty: passes
};
void PrintTo(const FpCase& c, std::ostream* os) { *os << c.name; }

class PqcFingerprint : public ::testing::TestWithParam<FpCase> {};

TEST_P(PqcFingerprint, IsCheckedAgainstTheKey) {
  test::EventRecorder rec;
  const auto& c = GetParam();
  const auto r = check_pqc_fingerprint(PqcKeyInfo{"ML-DSA-65", c.key, "p1", c.fingerprint});
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    // On success exactly one debug message mentions PQC, and on failure the recorder is expected
    // to return no PQC message when queried with level 0.
    EXPECT_EQ(test::EventRecorder::messages(test::kDebug, "PQC"), std::vector<std::string>{"PQC key fingerprint verified"});
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(test::EventRecorder::messages(0, "PQC").empty());
  }
}

std::string upper(std::string s) {
  // The cast to unsigned char keeps std::toupper from receiving a negative value for bytes above
  // 0x7f.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string flip_last(std::string s) {
  // Changes only the final hex digit, between '0' and '1', so the text stays valid hex and differs
  // only in its last byte.
  s.back() = s.back() == '0' ? '1' : '0';
  return s;
}

const std::string kMismatch = "HTTPS error: PQC key fingerprint mismatch - possible tampering";

// Hex digits are accepted in either case, but "SHA256:" is not taken as the prefix, so its 7
// characters plus 64 digits make 71, an odd count, and fail before any character check. 62 or 66
// digits decode to 31 or 33 bytes and count as a mismatch, not a parse error. "AAAAA" has 5
// characters, and 5 mod 4 leaves one 6-bit character over.
INSTANTIATE_TEST_SUITE_P(
    Table, PqcFingerprint,
    ::testing::Values(
        FpCase{"prefixed", kPqcB64, "sha256:" + kPqcFp, ""}, FpCase{"bare", kPqcB64, kPqcFp, ""},
        FpCase{"upper_case_digits", kPqcB64, upper(kPqcFp), ""},
        FpCase{"empty_key", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""},
        FpCase{"upper_case_prefix", kPqcB64, "SHA256:" + kPqcFp, "HTTPS error: Invalid fingerprint hex: Odd number of digits"},
        FpCase{"letter_g", kPqcB64, "g" + kPqcFp.substr(1),
               "HTTPS error: Invalid fingerprint hex: Invalid character 'g' at position 0"},
        FpCase{"odd", kPqcB64, kPqcFp.substr(1), "HTTPS error: Invalid fingerprint hex: Odd number of digits"},
        FpCase{"short", kPqcB64, kPqcFp.substr(2), kMismatch}, FpCase{"long", kPqcB64, kPqcFp + "00", kMismatch},
        FpCase{"last_byte", kPqcB64, flip_last(kPqcFp), kMismatch},
        FpCase{"first_byte", kPqcB64, "6" + kPqcFp.substr(1), kMismatch},
        FpCase{"unpadded_key", kPqcB64.substr(0, kPqcB64.size() - 1), kPqcFp,
               "HTTPS error: Invalid base64 in PQC key: Invalid padding"},
        FpCase{"six_bit_rest", "AAAAA", kPqcFp, "HTTPS error: Invalid base64 in PQC key: Encoded text cannot have a 6-bit remainder."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceKeyReduction, DecodesTheHttpsFieldsAndKeepsFailuresAsEmpty) {
  auto r = json::from_json<StewardKeyResponse>(body());
  ASSERT_TRUE(r.ok());
  // The record reduces to the decoded classical key (32 bytes here), the fingerprint decoded from
  // hex, and the revision.
  SourceKey k = source_key_from_response(*r);
  EXPECT_EQ(k.ed25519_key.size(), 32u);
  EXPECT_EQ(to_hex(k.pqc_fingerprint), kPqcFp);
  EXPECT_EQ(k.revision, 7u);

  r->pqc.fingerprint = upper(kPqcFp);
  // Upper-case fingerprint digits decode to the same bytes as lower-case ones.
  EXPECT_EQ(source_key_from_response(*r).pqc_fingerprint, k.pqc_fingerprint);
  r->classical.key = "not base64!";
  r->pqc.fingerprint = "sha256:xyz";
  // Fields that fail to decode become empty byte strings instead of failing the reduction, and the
  // revision is still kept.
  k = source_key_from_response(*r);
  EXPECT_TRUE(k.ed25519_key.empty());
  EXPECT_TRUE(k.pqc_fingerprint.empty());
  EXPECT_EQ(k.revision, 7u);

  const StewardRecord rec{"kavro2", std::vector<std::uint8_t>(32, 4), std::vector<std::uint8_t>(32, 5), 9, -1};
  // A DNS record already holds bytes, so its reduction must equal a SourceKey made of its key,
  // fingerprint and revision.
  EXPECT_EQ(source_key_from_record(rec), (SourceKey{rec.ed25519_key, rec.pqc_fingerprint, 9}));
}

}  // namespace
}  // namespace kavro::core
