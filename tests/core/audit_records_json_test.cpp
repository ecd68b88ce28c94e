/*
 * Tests JSON reading and writing of audit records: single entries, verification results and chain
 * summaries. Entries are read from objects using main or alias key names, or from arrays in field
 * order. Errors come in a fixed wording that the tests check by prefix. Results are written with
 * every key in a fixed order, and must read back equal and re-serialize to the same text.
 */
#include "kavro/core/audit/audit_records_json.hpp"

#include <gtest/gtest.h>

namespace kavro::core {
namespace {

// Returns the error text, or <ok> on success, so each case compares a single string.
std::string read_error(std::string_view json) {
  auto r = deserialize_audit_entry(json);
  return r.ok() ? "<ok>" : r.error().to_string();
}

TEST(AuditEntryJson, RequiredFieldsAloneGiveTheDefaults) {
  auto e = deserialize_audit_entry(R"({"event_id":"a","event_timestamp":"t","event_type":"x","originator_id":"o"})");
  ASSERT_TRUE(e.ok());
  // Only the four required keys are given, so every other field must equal a default-constructed
  // AuditEntry.
  AuditEntry want;
  // GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside std::string's replace for these
  // assignments, which cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  want.event_id = "a";
  want.event_timestamp = "t";
  want.event_type = "x";
  want.originator_id = "o";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  EXPECT_EQ(*e, want);
}

TEST(AuditEntryJson, AliasesReadLikeTheMainNames) {
  const auto main_names = deserialize_audit_entry(
      R"({"event_id":"a","event_timestamp":"t","event_type":"x","originator_id":"o","event_payload":"{}",)"
      R"("sequence_number":7,"previous_hash":"p","entry_hash":"h","signature":"s","signing_key_id":"k","actor":"me"})");
  ASSERT_TRUE(main_names.ok());
  // entry_id, timestamp, entity_id and hash stand for event_id, event_timestamp, originator_id and
  // entry_hash. Each of the three payload keys stands for event_payload.
  for (const char* payload_key : {"payload", "details", "metadata"}) {
    const auto aliased = deserialize_audit_entry(
        std::string(R"({"entry_id":"a","timestamp":"t","event_type":"x","entity_id":"o",")") + payload_key +
        R"(":"{}","sequence_number":7,"previous_hash":"p","hash":"h","signature":"s","signing_key_id":"k","actor":"me"})");
    ASSERT_TRUE(aliased.ok()) << aliased.error().to_string();
    EXPECT_EQ(*aliased, *main_names) << payload_key;
  }
  // The array form lists the fields in declaration order; trailing ones may be left out.
  const auto array = deserialize_audit_entry(R"(["a","t","x","o","{}",7,"p","h","s","k","me"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, *main_names);
  // Four elements cover the required fields; the rest take defaults, such as sequence number 0.
  const auto short_array = deserialize_audit_entry(R"(["a","t","x","o"])");
  ASSERT_TRUE(short_array.ok());
  EXPECT_EQ(short_array->sequence_number, 0u);
}

TEST(AuditEntryJson, SkipsUnknownKeysWithAnyValue) {
  // Unknown keys holding nested objects, arrays, numbers and booleans are skipped. Null for
  // signing_key_id and actor leaves those optionals empty.
  const auto e = deserialize_audit_entry(
      R"({"x":{"deep":[1,{"y":null}]},"event_id":"a","n":-3.5e2,"event_timestamp":"t","event_type":"x",)"
      R"("originator_id":"o","signing_key_id":null,"actor":null,"z":true})");
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_FALSE(e->signing_key_id.has_value());
  EXPECT_FALSE(e->actor.has_value());
}

TEST(AuditEntryJson, RefusesWhatTheRulesRefuse) {
  const std::string base = R"("event_timestamp":"t","event_type":"x","originator_id":"o")";
  struct Case {
    std::string json;
    std::string error_prefix;
  };
  // Two names for one field count as a duplicate, even when both are aliases, as with details and
  // metadata.
  const Case cases[] = {
      {"{\"event_id\":\"a\",\"payload\":\"1\",\"event_payload\":\"2\"," + base + "}", "duplicate field `event_payload`"},
      {"{\"event_id\":\"a\",\"details\":\"1\",\"metadata\":\"2\"," + base + "}", "duplicate field `event_payload`"},
      {"{\"event_id\":\"a\",\"entry_hash\":\"1\",\"hash\":\"2\"," + base + "}", "duplicate field `entry_hash`"},
      {"{\"event_id\":\"a\",\"entry_id\":\"b\"," + base + "}", "duplicate field `event_id`"},
      {"{\"event_id\":\"a\",\"event_payload\":{\"k\":\"v\"}," + base + "}", "invalid type: map, expected a string"},
      {"{\"event_id\":null," + base + "}", "invalid type: null, expected a string"},
      {"{\"event_id\":\"a\",\"sequence_number\":-1," + base + "}", "invalid value: integer `-1`, expected u64"},
      {"{\"event_id\":\"a\",\"sequence_number\":1.5," + base + "}", "invalid type: floating point `1.5`, expected u64"},
      {"{\"event_id\":\"a\",\"sequence_number\":\"1\"," + base + "}", "invalid type: string \"1\", expected u64"},
      {R"({"event_type":"x","originator_id":"o"})", "missing field `event_id`"},
      {R"({"event_id":"a","event_type":"x"})", "missing field `event_timestamp`"},
      {R"({"event_id":"a","event_timestamp":"t","event_type":"x"})", "missing field `originator_id`"},
      {R"(["a","t","x"])", "invalid length 3, expected struct AuditEntry with 11 elements"},
      {R"("entry")", "invalid type: string \"entry\", expected struct AuditEntry"},
      {"{\"event_id\":\"a\"," + base + "} {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string got = read_error(c.json);
    // Only the start of the message is compared, since errors like trailing characters can go on
    // with position details.
    EXPECT_EQ(got.rfind(c.error_prefix, 0), 0u) << c.json << "\n  got: " << got;
  }
  // The payload in text form is accepted.
  EXPECT_EQ(read_error("{\"event_id\":\"a\",\"event_payload\":\"{\\\"k\\\":\\\"v\\\"}\"," + base + "}"), "<ok>");
}

// Sets every field, including an error text holding a quote, a tab, a control byte, DEL and
// multibyte characters, to exercise escaping.
AuditVerificationResult sample_result() {
  AuditVerificationResult r;
  r.valid = false;
  r.total_entries = 3;
  r.entries_verified = 6;
  r.hash_chain_valid = false;
  r.signatures_valid = true;
  r.genesis_valid = true;
  r.portal_key_used = false;
  r.first_tampered_sequence = 2;
  r.errors = {"Hash mismatch at sequence 2: \"quoted\"\tand\x01 /\x7f\xc3\xa9"};
  r.verification_time_ms = 12;
  r.chain_summary = ChainSummary{{1, 3}, 3, "abc", "2024-01-01", std::nullopt};
  return r;
}

TEST(AuditResultJson, WritesEveryKeyInOrderAndReadsBack) {
  const auto r = sample_result();
  const std::string json = serialize_audit_verification_result(r);
  EXPECT_EQ(json,
            "{\"valid\":false,\"total_entries\":3,\"entries_verified\":6,\"hash_chain_valid\":false,"
            "\"signatures_valid\":true,\"genesis_valid\":true,\"portal_key_used\":false,"
            "\"first_tampered_sequence\":2,\"errors\":[\"Hash mismatch at sequence 2: \\\"quoted\\\"\\tand\\u0001 /\x7f\xc3\xa9\"],"
            "\"verification_time_ms\":12,\"chain_summary\":{\"sequence_range\":[1,3],\"current_sequence\":3,"
            "\"current_hash\":\"abc\",\"oldest_entry\":\"2024-01-01\",\"newest_entry\":null}}");
  // Reading back must give an equal value, and writing that again the same text, so the format
  // round-trips exactly.
  auto back = deserialize_audit_verification_result(json);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(serialize_audit_verification_result(*back), json);

  // A default result writes zeros and false, null for the two optional fields and an empty errors
  // array.
  AuditVerificationResult empty;
  EXPECT_EQ(serialize_audit_verification_result(empty),
            "{\"valid\":false,\"total_entries\":0,\"entries_verified\":0,\"hash_chain_valid\":false,"
            "\"signatures_valid\":false,\"genesis_valid\":false,\"portal_key_used\":false,"
            "\"first_tampered_sequence\":null,\"errors\":[],\"verification_time_ms\":0,\"chain_summary\":null}");
}

TEST(AuditResultJson, ReadingFollowsTheRecordRules) {
  // first_tampered_sequence and chain_summary are left out and an unknown key extra is added;
  // reading must still succeed.
  const std::string minimal =
      R"({"valid":true,"total_entries":0,"entries_verified":0,"hash_chain_valid":true,"signatures_valid":true,)"
      R"("genesis_valid":true,"portal_key_used":true,"errors":[],"verification_time_ms":0,"extra":[1]})";
  auto r = deserialize_audit_verification_result(minimal);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->first_tampered_sequence.has_value());
  EXPECT_FALSE(r->chain_summary.has_value());

  std::string no_errors = minimal;
  // Removes the 12 characters of "errors":[], which shows errors is required, unlike the optional
  // fields.
  no_errors.replace(no_errors.find("\"errors\":[],"), 12, "");
  EXPECT_EQ(deserialize_audit_verification_result(no_errors).error().message, "missing field `errors`");

  // The array form follows field order: valid, the two counts, four flags, a null tampered
  // sequence, empty errors, time 5, and the summary as a nested array.
  const auto array = deserialize_audit_verification_result(
      R"([true,1,1,true,true,true,true,null,[],5,[[1,1],1,"h",null,null]])");
  ASSERT_TRUE(array.ok()) << array.error().to_string();
  EXPECT_EQ(array->chain_summary->current_hash, "h");

  // sequence_range is a pair. A third element is reported as trailing characters and a single one
  // as a length error.
  EXPECT_EQ(deserialize_chain_summary(R"({"sequence_range":[1,2,3],"current_sequence":3,"current_hash":"h"})")
                .error().message, "trailing characters");
  EXPECT_EQ(deserialize_chain_summary(R"({"sequence_range":[1],"current_sequence":3,"current_hash":"h"})")
                .error().message, "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(deserialize_chain_summary(R"({"sequence_range":[1,2],"current_hash":"h"})").error().message,
            "missing field `current_sequence`");
  EXPECT_EQ(deserialize_chain_summary(R"({"sequence_range":[1,2],"sequence_range":[1,2]})").error().message,
            "duplicate field `sequence_range`");
}

}  // namespace
}  // namespace kavro::core
