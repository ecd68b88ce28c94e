// The two consensus rules over every combination their tables name, with their log lines.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "event_recorder.hpp"
#include "kavro/core/validation/consensus.hpp"

namespace kavro::core {
namespace {

using test::EventRecorder;
using test::kDebug;
using test::kError;
using test::kWarn;

// Builds a key whose two 32-byte strings are filled with seed and seed + 1, so keys from one seed
// match byte for byte and a test varies only the seed or the revision (7 unless given).
SourceKey key(std::uint8_t seed, std::uint64_t rev = 7) {
  return SourceKey{std::vector<std::uint8_t>(32, seed), std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(seed + 1)), rev};
}

TEST(KeysAgree, ComparesBothStringsAndAllowsOneRevisionApart) {
  // Revisions agree when they differ by at most one in either direction; 7 and 9 are two apart and
  // fail.
  EXPECT_TRUE(keys_agree(key(1, 7), key(1, 7)));
  EXPECT_TRUE(keys_agree(key(1, 7), key(1, 8)));
  EXPECT_TRUE(keys_agree(key(1, 8), key(1, 7)));
  EXPECT_FALSE(keys_agree(key(1, 7), key(1, 9)));
  // 0 and UINT64_MAX do not agree, so the revision distance does not wrap around at the type's
  // limit.
  EXPECT_FALSE(keys_agree(key(1, 0), key(1, UINT64_MAX)));
  // An emptied string, a flipped low bit in the last byte and a flipped high bit in the first byte
  // each break agreement, covering length, the last position and the first.
  SourceKey empty = key(1);
  empty.ed25519_key.clear();
  EXPECT_FALSE(keys_agree(empty, key(1)));
  SourceKey last = key(1);
  last.pqc_fingerprint.back() ^= 1;
  EXPECT_FALSE(keys_agree(last, key(1)));
  SourceKey first = key(1);
  first.ed25519_key.front() ^= 0x80;
  EXPECT_FALSE(keys_agree(first, key(1)));
  // Two empty inputs compare equal, and inputs of different lengths are unequal even when the
  // shorter one is a prefix of the longer.
  EXPECT_TRUE(constant_time_bytes_equal({}, {}));
  EXPECT_FALSE(constant_time_bytes_equal(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{1, 1}));
}

// One table row: the three optional source keys, the expected status and consensus key, and the
// exact warn and error messages in the order they are logged.
struct EqualCase {
  const char* name;
  std::optional<SourceKey> us, eu, https;
  ValidationStatus status;
  std::optional<SourceKey> consensus;
  std::vector<std::string> warns, errors;
};
// Lets gtest name a failing row by its name instead of printing the structure's bytes.
void PrintTo(const EqualCase& c, std::ostream* os) { *os << c.name; }

class EqualWeight : public ::testing::TestWithParam<EqualCase> {};

TEST_P(EqualWeight, DecidesByMajority) {
  EventRecorder rec;
  const auto& c = GetParam();
  // The additional key(9) differs from every key in the table, and each row's expectation still
  // counts only the three named sources, so equal weight leaves additional keys out of its
  // decision in these rows.
  SourceKeys s{c.us, c.eu, c.https, {key(9)}, std::string("us down"), std::nullopt, std::string("https down")};
  const ValidationResult r = compute_consensus(s);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.consensus_key, c.consensus);
  EXPECT_FALSE(r.authoritative_source.has_value());
  EXPECT_EQ(r.dns_us_reachable, c.us.has_value());
  // A missing source reports the error text it was given; the EU text is nullopt here, and a
  // missing EU key then reports "Not reachable".
  EXPECT_EQ(r.dns_us_error, c.us ? std::nullopt : std::optional<std::string>("us down"));
  EXPECT_EQ(r.dns_eu_error, c.eu ? std::nullopt : std::optional<std::string>("Not reachable"));
  EXPECT_EQ(r.https_reachable, c.https.has_value());
  EXPECT_EQ(r.https_error, c.https ? std::nullopt : std::optional<std::string>("https down"));
  EXPECT_EQ(EventRecorder::messages(kWarn), c.warns);
  EXPECT_EQ(EventRecorder::messages(kError), c.errors);
}

// Logged at error level: kDisagree when no two sources agree, kOdd for the one source outside a
// 2-of-3 majority.
const std::string kDisagree = "SECURITY ALERT: Sources actively disagree! Possible attack detected.";
const std::string kOdd = "Source disagrees with consensus - possible attack or configuration error";

// In revisions_5_6_7, 5 and 6 agree and 6 and 7 agree but 5 and 7 do not; the expected consensus
// is the US key (revision 5), and two_agree likewise returns the US key at revision 7 rather than
// HTTPS at 8. A single source is a ValidationError that still returns its key, and two sources
// that disagree give no warning, only kDisagree.
INSTANTIATE_TEST_SUITE_P(
    Table, EqualWeight,
    ::testing::Values(
        EqualCase{"none", {}, {}, {}, ValidationStatus::NoSourcesReachable, {}, {"No verification sources reachable"}, {}},
        EqualCase{"https_only", {}, {}, key(1), ValidationStatus::ValidationError, key(1),
                  {"Only one source available - insufficient for consensus"}, {}},
        EqualCase{"two_agree", key(1), {}, key(1, 8), ValidationStatus::PartialAgreement, key(1),
                  {"Only 2 sources available but they agree - partial consensus"}, {}},
        EqualCase{"two_disagree", key(1), key(2), {}, ValidationStatus::SourcesDisagree, {}, {}, {kDisagree}},
        EqualCase{"all_agree", key(1), key(1), key(1), ValidationStatus::AllSourcesAgree, key(1), {}, {}},
        EqualCase{"https_differs", key(1), key(1), key(2), ValidationStatus::PartialAgreement, key(1),
                  {"Partial agreement: 2 of 3 sources agree"}, {kOdd}},
        EqualCase{"revisions_5_6_7", key(1, 5), key(1, 6), key(1, 7), ValidationStatus::PartialAgreement, key(1, 5),
                  {"Partial agreement: 2 of 3 sources agree"}, {kOdd}},
        EqualCase{"three_ways", key(1), key(2), key(3), ValidationStatus::SourcesDisagree, {}, {}, {kDisagree}}),
    [](const auto& info) { return std::string(info.param.name); });

// Beyond the message texts, the log lines carry fields: the disagreeing source is named, quoted,
// under "source", and the analysis line gives agreement and total counts.
TEST(EqualWeightLines, NameTheDisagreeingSourceAndTheCounts) {
  EventRecorder rec;
  SourceKeys s{key(1), key(1), key(2), {}, {}, {}, {}};
  (void)compute_consensus(s);
  // One snapshot of the events is taken so that both find() calls search the same list.
  const auto all = EventRecorder::events();
  const auto* odd = EventRecorder::find(kOdd, all);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->fields.at("source"), "\"https\"");
  EXPECT_EQ(odd->target, "kavro_verify_core::validation");
  const auto* analysis = EventRecorder::find("Consensus analysis", all);
  ASSERT_NE(analysis, nullptr);
  EXPECT_EQ(analysis->fields.at("agreement_count"), "2");
  EXPECT_EQ(analysis->fields.at("total_sources"), "3");
  EXPECT_EQ(EventRecorder::messages(kDebug, "Available sources"), std::vector<std::string>{"Available sources: 3/3"});
}

// Adds the additional HTTPS keys, where nullopt stands for an endpoint that failed, the expected
// authoritative source name, and whether HTTPS is expected to count as reachable.
struct AuthCase {
  const char* name;
  std::optional<SourceKey> us, eu, https;
  std::vector<std::optional<SourceKey>> additional;
  ValidationStatus status;
  std::optional<SourceKey> consensus;
  std::optional<std::string> authority;
  bool https_reachable;
  std::vector<std::string> warns, errors;
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class HttpsAuthoritative : public ::testing::TestWithParam<AuthCase> {};

TEST_P(HttpsAuthoritative, LetsHttpsDecide) {
  EventRecorder rec;
  const auto& c = GetParam();
  // No US error text is given, so a missing US key reports "Not reachable", while EU and the
  // primary HTTPS source report the texts passed here.
  SourceKeys s{c.us, c.eu, c.https, c.additional, std::nullopt, std::string("eu down"), std::string("primary down")};
  const ValidationResult r = compute_https_authoritative_consensus(s);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.consensus_key, c.consensus);
  EXPECT_EQ(r.authoritative_source, c.authority);
  EXPECT_EQ(r.https_reachable, c.https_reachable);
  // In primary_failed_additional_answers the primary key is missing but an additional endpoint
  // answered, so HTTPS is expected to be reachable with no error text.
  EXPECT_EQ(r.https_error, c.https_reachable ? std::nullopt : std::optional<std::string>("primary down"));
  EXPECT_EQ(r.dns_us_error, c.us ? std::nullopt : std::optional<std::string>("Not reachable"));
  EXPECT_EQ(r.dns_eu_error, c.eu ? std::nullopt : std::optional<std::string>("eu down"));
  EXPECT_EQ(EventRecorder::messages(kWarn), c.warns);
  EXPECT_EQ(EventRecorder::messages(kError), c.errors);
}

const std::string kFallback = "HTTPS unreachable \u2014 falling back to DNS-only consensus (degraded)";
const std::string kNoDns = "HTTPS authoritative, DNS sources unavailable";
const std::string kAdvisory =
    "DNS advisory cross-check failed: DNS disagrees with HTTPS. Trusting HTTPS as authoritative source.";
const std::string kHttpsSplit = "SECURITY ALERT: Multiple HTTPS endpoints disagree! Possible attack on HTTPS infrastructure.";
const std::string kDnsSplit = "DNS sources disagree and HTTPS unreachable \u2014 cannot establish trusted consensus";
// The two names an authoritative result can carry: HTTPS decided, or DNS decided because no HTTPS
// source answered.
const std::optional<std::string> kHttps = "HTTPS";
const std::optional<std::string> kDns = "DNS-fallback";

// HTTPS alone gives PartialAgreement with kNoDns, and one agreeing additional endpoint at revision
// 8 raises that to AllSourcesAgree. DNS that disagrees with HTTPS only warns (kAdvisory), but an
// additional endpoint disagreeing with the primary ends in SourcesDisagree even when both DNS keys
// agree. Without HTTPS, every row warns kFallback first, and a lone DNS key gives ValidationError
// while still returning that key.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpsAuthoritative,
    ::testing::Values(
        AuthCase{"primary_alone", {}, {}, key(1), {}, ValidationStatus::PartialAgreement, key(1), kHttps, true, {kNoDns}, {}},
        AuthCase{"primary_and_additional", {}, {}, key(1), {key(1, 8)}, ValidationStatus::AllSourcesAgree, key(1), kHttps, true, {kNoDns}, {}},
        AuthCase{"primary_and_both_dns", key(1), key(1), key(1), {}, ValidationStatus::AllSourcesAgree, key(1), kHttps, true, {}, {}},
        AuthCase{"primary_and_us", key(1), {}, key(1), {}, ValidationStatus::PartialAgreement, key(1), kHttps, true, {}, {}},
        AuthCase{"dns_disagrees", key(1), key(2), key(1), {}, ValidationStatus::PartialAgreement, key(1), kHttps, true, {kAdvisory}, {}},
        AuthCase{"additional_disagrees", key(1), key(1), key(1), {std::nullopt, key(2)}, ValidationStatus::SourcesDisagree, {}, {},
                 true, {}, {kHttpsSplit}},
        AuthCase{"primary_failed_additional_answers", {}, {}, {}, {std::nullopt, key(3)}, ValidationStatus::PartialAgreement, key(3),
                 kHttps, true, {kNoDns}, {}},
        AuthCase{"dns_fallback_agree", key(1), key(1, 8), {}, {}, ValidationStatus::PartialAgreement, key(1), kDns, false, {kFallback}, {}},
        AuthCase{"dns_fallback_one", {}, key(2), {}, {std::nullopt}, ValidationStatus::ValidationError, key(2), kDns, false, {kFallback}, {}},
        AuthCase{"dns_fallback_disagree", key(1), key(2), {}, {}, ValidationStatus::SourcesDisagree, {}, {}, false, {kFallback}, {kDnsSplit}},
        AuthCase{"nothing", {}, {}, {}, {}, ValidationStatus::NoSourcesReachable, {}, {}, false, {kFallback}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpsAuthoritativeLines, CountTheAgreeingSources) {
  EventRecorder rec;
  // The primary plus one additional endpoint give https_count 2, and the US and EU keys give
  // dns_count 2.
  SourceKeys s{key(1), key(1), key(1), {key(1)}, {}, {}, {}};
  (void)compute_https_authoritative_consensus(s);
  const auto all = EventRecorder::events();
  const auto* line = EventRecorder::find("All sources agree (HTTPS authoritative)", all);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->fields.at("https_count"), "2");
  EXPECT_EQ(line->fields.at("dns_count"), "2");
}

TEST(HttpsAuthoritativeLines, GiveNotReachableWhenNoTextWasGiven) {
  EventRecorder rec;
  // A default SourceKeys carries no error texts, so every missing source falls back to "Not
  // reachable".
  const ValidationResult r = compute_https_authoritative_consensus(SourceKeys{});
  EXPECT_EQ(r.https_error, "Not reachable");
  EXPECT_EQ(r.dns_us_error, "Not reachable");
  EXPECT_EQ(to_string(r.status), "NoSourcesReachable");
}

}  // namespace
}  // namespace kavro::core
