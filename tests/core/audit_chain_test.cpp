/*
 * Tests hashing and verification of an audit trail. audit_entry_hash hashes a canonical JSON of
 * the chained fields only. verify_entries walks the entries in the order given, checking the
 * genesis link, sequence continuity, stored hashes and previous-hash links, then any signatures
 * against each entry's signing key, and an optional expected portal key. The fixtures make_chain,
 * rechain and sign_entry build valid chains, so each test spoils one thing and checks the error
 * texts, flags, first tampered sequence and log lines; the last test shows that the worker count
 * changes neither result nor log order.
 */
#include "kavro/core/audit/audit_chain.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "audit_fixtures.hpp"

namespace kavro::core {
namespace {

using test::make_chain;
using test::rechain;
using test::sign_entry;

// Every hashed field is set, with previous_hash "genesis" and sequence 1 as the first entry of a
// chain has.
AuditEntry canonical_example() {
  AuditEntry e;
  e.event_id = "e1";
  e.event_payload = "{\"k\":\"v\"}";
  e.event_timestamp = "2024-01-01T00:00:00Z";
  e.event_type = "test";
  e.originator_id = "agent";
  e.previous_hash = "genesis";
  e.sequence_number = 1;
  return e;
}

// The canonical JSON has its keys in alphabetical order, no whitespace, the payload as an escaped
// string and the sequence number as a bare integer. The digests are fixed known answers, so any
// change to the canonical form changes them.
TEST(AuditEntryHash, MatchesKnownAnswers) {
  AuditEntry e = canonical_example();
  EXPECT_EQ(audit_entry_canonical_json(e),
            R"({"event_id":"e1","event_payload":"{\"k\":\"v\"}","event_timestamp":"2024-01-01T00:00:00Z",)"
            R"("event_type":"test","originator_id":"agent","previous_hash":"genesis","sequence_number":1})");
  EXPECT_EQ(audit_entry_hash(e), "9dd8378a2cc141da9233b89d89b21cd6ca1a1eac9c7844d8186bc972320fe87d");

  // Control characters are escaped, DEL, "/" and non-ASCII are written as they are.
  e.event_payload = "a\x01\x7f/\xc3\xa9\t";
  EXPECT_NE(audit_entry_canonical_json(e).find("\"a\\u0001\x7f/\xc3\xa9\\t\""), std::string::npos);
  EXPECT_EQ(audit_entry_hash(e), "0ab4a3ab91dd09e11c09194506f94d0e8a1e3f769d361e1dbaf3cb8d626e440f");

  // Zero is written as 0, not left out: the final 20 characters are exactly
  // `"sequence_number":0}`.
  e.sequence_number = 0;
  const std::string zero = audit_entry_canonical_json(e);
  EXPECT_EQ(zero.substr(zero.size() - 20), "\"sequence_number\":0}");
}

// entry_hash, signature, signing_key_id and actor lie outside the hash, while originator_id is
// inside it.
TEST(AuditEntryHash, IgnoresTheFieldsOutsideTheChain) {
  const AuditEntry base = canonical_example();
  AuditEntry changed = base;
  changed.entry_hash = "x";
  changed.signature = "00";
  changed.signing_key_id = "ab";
  changed.actor = "someone";
  EXPECT_EQ(audit_entry_hash(changed), audit_entry_hash(base));
  changed.originator_id = "other";
  EXPECT_NE(audit_entry_hash(changed), audit_entry_hash(base));
}

// With no entries every flag holds, there is no summary and no tampered sequence, and neither
// verdict line is logged.
TEST(VerifyEntries, EmptyTrailIsValidWithoutSummaryOrVerdictLine) {
  test::EventCapture logs;
  const auto r = verify_entries({}, std::nullopt);
  EXPECT_TRUE(r.valid && r.hash_chain_valid && r.signatures_valid && r.genesis_valid && r.portal_key_used);
  EXPECT_EQ(r.total_entries, 0u);
  EXPECT_EQ(r.entries_verified, 0u);
  EXPECT_FALSE(r.chain_summary.has_value());
  EXPECT_FALSE(r.first_tampered_sequence.has_value());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(logs.has("Audit trail verification passed"));
  EXPECT_FALSE(logs.has("Audit trail verification FAILED"));
}

TEST(VerifyEntries, IntactChainPassesWithItsSummary) {
  test::EventCapture logs;
  auto one = make_chain(1);
  auto r = verify_entries(one, std::nullopt);
  EXPECT_TRUE(r.valid);
  ASSERT_TRUE(r.chain_summary);
  // For a single entry the range is (1,1), and its oldest and newest timestamps are the same.
  EXPECT_EQ(r.chain_summary->sequence_range, (std::pair<std::uint64_t, std::uint64_t>(1, 1)));
  EXPECT_EQ(r.chain_summary->oldest_entry, r.chain_summary->newest_entry);

  auto chain = make_chain(5);
  r = verify_entries(chain, std::nullopt);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.total_entries, 5u);
  EXPECT_EQ(r.entries_verified, 5u);
  // The summary holds the range 1..5, the count, the last entry's hash and the first and last
  // timestamps.
  EXPECT_EQ(*r.chain_summary, (ChainSummary{{1, 5}, 5, chain[4].entry_hash, chain[0].event_timestamp,
                                            chain[4].event_timestamp}));
  const auto passed = logs.find("Audit trail verification passed");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->target, "kavro_verify_core::audit");
  EXPECT_EQ(passed->fields, "entries=5");
}

// The expected errors are computed from the chain after tampering, so hashes never need to be
// spelled out.
struct TamperCase {
  const char* name;
  std::function<void(std::vector<AuditEntry>&)> tamper;
  std::function<std::vector<std::string>(const std::vector<AuditEntry>&)> errors;
  bool genesis_valid;
  bool hash_chain_valid;
  std::optional<std::uint64_t> first_tampered;
};

TEST(VerifyEntries, ReportsEachKindOfDamageInOrder) {
  const TamperCase cases[] = {
      {"first entry not starting from genesis",
       [](auto& c) {
         // The first entry's link is emptied and rehashed, and the rest are relinked from index 1,
         // so the genesis link is the only damage. It still yields two errors: invalid genesis and
         // a chain break at sequence 1.
         c[0].previous_hash = "";
         c[0].entry_hash = audit_entry_hash(c[0]);
         rechain(c, 1);
       },
       [](const auto&) {
         return std::vector<std::string>{
             "Invalid genesis: first entry has previous_hash='', expected 'genesis'",
             "Hash chain break at sequence 1: expected previous_hash='genesis', got ''"};
       },
       false, false, 1},
      {"gap in the sequence numbers",
       [](auto& c) {
         // Sequences 3, 4, 5 become 4, 5, 6, and rechain keeps the hashes linked, so only one gap
         // error appears, at the first jump; the hash chain stays valid and the first tampered
         // sequence is 4.
         for (std::size_t i = 2; i < c.size(); ++i) c[i].sequence_number += 1;
         rechain(c);
       },
       [](const auto&) { return std::vector<std::string>{"Sequence gap: expected 3, got 4"}; }, true, true, 4},
      {"event changed after its hash was stored",
       [](auto& c) { c[1].event_type = "forged"; },
       [](const auto& c) {
         return std::vector<std::string>{"Hash mismatch at sequence 2: computed='" + audit_entry_hash(c[1]) +
                                         "', stored='" + c[1].entry_hash + "'"};
       },
       true, false, 2},
      {"link rewritten and rehashed",
       [](auto& c) {
         // The link is rewritten and rehashed and the rest relinked, so every hash is consistent
         // but the link from 3 to entry 2 is broken.
         c[2].previous_hash = std::string(64, 'a');
         c[2].entry_hash = audit_entry_hash(c[2]);
         rechain(c, 3);
       },
       [](const auto& c) {
         return std::vector<std::string>{"Hash chain break at sequence 3: expected previous_hash='" +
                                         c[1].entry_hash + "', got '" + std::string(64, 'a') + "'"};
       },
       true, false, 3},
      {"stored hash in uppercase",
       [](auto& c) {
         // Entry 5 is relinked to the uppercased text, so the only error is the hash mismatch at
         // 4; the comparison does not accept uppercase digests.
         for (auto& ch : c[3].entry_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c[4].previous_hash = c[3].entry_hash;
         c[4].entry_hash = audit_entry_hash(c[4]);
       },
       [](const auto& c) {
         return std::vector<std::string>{"Hash mismatch at sequence 4: computed='" + audit_entry_hash(c[3]) +
                                         "', stored='" + c[3].entry_hash + "'"};
       },
       true, false, 4},
      {"entries in descending order",
       [](auto& c) { std::reverse(c.begin(), c.end()); },
       [](const auto& c) {
         std::vector<std::string> e{"Invalid genesis: first entry has previous_hash='" + c[0].previous_hash +
                                        "', expected 'genesis'",
                                    "Hash chain break at sequence 5: expected previous_hash='genesis', got '" +
                                        c[0].previous_hash + "'"};
         for (std::size_t i = 1; i < c.size(); ++i) {
           e.push_back("Sequence gap: expected " + std::to_string(c[i - 1].sequence_number + 1) + ", got " +
                       std::to_string(c[i].sequence_number));
           e.push_back("Hash chain break at sequence " + std::to_string(c[i].sequence_number) +
                       ": expected previous_hash='" + c[i - 1].entry_hash + "', got '" + c[i].previous_hash + "'");
         }
         return e;
       },
       false, false, 5},
  };
  // Each case gets a fresh five-entry chain with no signatures, so signatures_valid always holds.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto chain = make_chain(5);
    tc.tamper(chain);
    const auto r = verify_entries(chain, std::nullopt);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.errors, tc.errors(chain));
    EXPECT_EQ(r.genesis_valid, tc.genesis_valid);
    EXPECT_EQ(r.hash_chain_valid, tc.hash_chain_valid);
    EXPECT_EQ(r.first_tampered_sequence, tc.first_tampered);
    EXPECT_TRUE(r.signatures_valid);
    EXPECT_EQ(r.total_entries, 5u);
  }
}

TEST(VerifyEntries, SequenceNumbersWrapAround) {
  // The second entry's sequence wraps to 0, and that counts as consecutive.
  auto chain = make_chain(2, UINT64_MAX);
  EXPECT_EQ(chain[1].sequence_number, 0u);
  EXPECT_TRUE(verify_entries(chain, std::nullopt).valid);
}

TEST(VerifyEntries, CountsOnlySignaturesThatFailTheEquation) {
  test::EventCapture logs;
  auto chain = make_chain(5);
  sign_entry(chain[1]);
  sign_entry(chain[3]);
  auto r = verify_entries(chain, std::nullopt);
  EXPECT_TRUE(r.valid);
  EXPECT_TRUE(r.signatures_valid);
  EXPECT_TRUE(logs.has("Signature verified successfully"));

  // Unusable keys and encodings are noted and passed over.
  struct Unusable {
    std::function<void(AuditEntry&)> spoil;
    const char* debug_line;
  };
  // Each way of spoiling the signature makes it unusable; the signature is skipped with a Debug
  // line instead of failing the trail.
  const Unusable unusable[] = {
      {[](AuditEntry& e) { e.signing_key_id.reset(); }, "Signature present but no signing_key_id for verification"},
      {[](AuditEntry& e) { e.signing_key_id = "not hex"; }, "Could not parse signing key for verification"},
      {[](AuditEntry& e) { e.signing_key_id = "02" + std::string(62, '0'); }, "Could not parse signing key for verification"},
      {[](AuditEntry& e) { e.signing_key_id = "abcd"; }, "Could not parse signing key for verification"},
      {[](AuditEntry& e) { e.signature = "zz" + e.signature.substr(2); }, "Could not decode signature or hash from hex"},
      {[](AuditEntry& e) { e.signature.resize(126); }, "Invalid signature length (expected 64 bytes)"},
  };
  for (const auto& u : unusable) {
    SCOPED_TRACE(u.debug_line);
    test::EventCapture fresh;
    auto c = chain;
    u.spoil(c[1]);
    r = verify_entries(c, std::nullopt);
    EXPECT_TRUE(r.valid);
    EXPECT_TRUE(r.signatures_valid);
    const auto line = fresh.find(u.debug_line);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, log::Level::Debug);
    // The fields start with sequence=2, which is the entry at index 1.
    EXPECT_EQ(line->fields.rfind("sequence=2", 0), 0u);
  }
  {
    test::EventCapture fresh;
    auto c = chain;
    // 126 hex digits are 63 bytes, and sig_len reports bytes.
    c[1].signature.resize(126);
    verify_entries(c, std::nullopt);
    EXPECT_EQ(fresh.find("Invalid signature length (expected 64 bytes)")->fields, "sequence=2, sig_len=63");
  }

  // Two signatures that do not verify: one error text, and no tampered sequence from them.
  test::EventCapture fresh;
  auto bad = chain;
  // Flips the first hex digit of a valid signature. Entry 3 is signed with the key given as the
  // second argument but keeps kRfc8032Public as its signing key id.
  bad[1].signature[0] = bad[1].signature[0] == '0' ? '1' : '0';
  sign_entry(bad[3], "0000000000000000000000000000000000000000000000000000000000000001");
  bad[3].signing_key_id = test::kRfc8032Public;
  r = verify_entries(bad, std::nullopt);
  EXPECT_FALSE(r.valid);
  EXPECT_FALSE(r.signatures_valid);
  EXPECT_TRUE(r.hash_chain_valid);
  // Both failures are folded into one counted error and set no first_tampered_sequence.
  EXPECT_EQ(r.errors, std::vector<std::string>{"2 signature verification failures"});
  EXPECT_FALSE(r.first_tampered_sequence.has_value());
  const auto warn = fresh.find("Signature verification failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, log::Level::Warn);
  const auto failed = fresh.find("Audit trail verification FAILED");
  ASSERT_TRUE(failed);
  // errors=1 counts error texts, not individual failures.
  EXPECT_EQ(failed->fields, "entries=5, errors=1");
}

TEST(VerifyEntries, UppercaseStoredHashStillVerifiesItsSignature) {
  // The stored hash breaks the chain, but the signature still verifies, so the hash mismatch is
  // the only error.
  auto chain = make_chain(3);
  for (auto& ch : chain[2].entry_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  sign_entry(chain[2]);
  const auto r = verify_entries(chain, std::nullopt);
  EXPECT_FALSE(r.valid);
  EXPECT_FALSE(r.hash_chain_valid);
  EXPECT_TRUE(r.signatures_valid);
  EXPECT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("Hash mismatch at sequence 3:", 0), 0u);
}

TEST(VerifyEntries, PortalKeyMismatchIsReportedWithoutInvalidating) {
  test::EventCapture logs;
  auto chain = make_chain(3);
  sign_entry(chain[1]);
  const std::string other(64, 'b');

  // A different expected key clears portal_key_used but leaves the trail valid, and a warning line
  // names both keys.
  auto r = verify_entries(chain, other);
  EXPECT_TRUE(r.valid);
  EXPECT_FALSE(r.portal_key_used);
  const auto line = logs.find("Entry signed with non-Vodoro key");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->fields, std::string("sequence=2, signing_key=\"") + test::kRfc8032Public + "\", expected=\"" + other + "\"");

  EXPECT_TRUE(verify_entries(chain, std::string(test::kRfc8032Public)).portal_key_used);
  // Without an expected key, portal_key_used stays true.
  EXPECT_TRUE(verify_entries(chain, std::nullopt).portal_key_used);
  // A named key counts whether or not the entry carries a signature.
  chain[1].signature.clear();
  EXPECT_FALSE(verify_entries(chain, other).portal_key_used);
  chain[1].signing_key_id.reset();
  // An entry with no signing_key_id is not counted against the expected key.
  EXPECT_TRUE(verify_entries(chain, other).portal_key_used);
}

// A trail long enough to be checked on several threads, with every signature outcome and
// the other kinds of damage mixed in: result and log lines must not depend on the threads.
TEST(VerifyEntries, ThreadCountChangesNeitherResultNorLogOrder) {
  auto chain = make_chain(400);
  // Entries 0, 3, …, 399 are signed. Entries 30, 60, 90 and 120 carry unusable signatures, 150 and
  // 300 have flipped digits, 330 is signed with another key, and 153 is forged without rehashing.
  for (std::size_t i = 0; i < chain.size(); i += 3) sign_entry(chain[i]);
  chain[30].signing_key_id.reset();
  chain[60].signing_key_id = "02" + std::string(62, '0');
  chain[90].signature = "zz" + chain[90].signature.substr(2);
  chain[120].signature.resize(100);
  chain[150].signature[0] = chain[150].signature[0] == '0' ? '1' : '0';
  chain[153].event_type = "forged";
  chain[300].signature[9] = chain[300].signature[9] == '0' ? '1' : '0';
  sign_entry(chain[330], "0000000000000000000000000000000000000000000000000000000000000001");
  const std::string portal(test::kRfc8032Public);

  auto run = [&](unsigned workers) {
    test::EventCapture logs;
    auto r = verify_entries(chain, portal, workers);
    // The time is zeroed so the results can be compared as whole values.
    r.verification_time_ms = 0;
    return std::make_pair(r, logs.snapshot());
  };
  const auto [serial, serial_lines] = run(1);
  EXPECT_FALSE(serial.valid);
  EXPECT_FALSE(serial.signatures_valid);
  EXPECT_FALSE(serial.portal_key_used);
  // Index 153 is sequence 154, the forged entry.
  EXPECT_EQ(serial.first_tampered_sequence, 154u);
  ASSERT_EQ(serial.errors.size(), 2u);
  EXPECT_EQ(serial.errors[1], "2 signature verification failures");

  std::vector<std::string> signature_lines;
  for (const auto& e : serial_lines)
    if (e.fields.rfind("sequence=", 0) == 0 && e.message != "Entry signed with non-Vodoro key")
      signature_lines.push_back(e.message + " " + e.fields);
  // 134 signed entries give one signature line each. Index 10 is entry 30 (sequence 31), index 50
  // is entry 150 (sequence 151), and index 100 is entry 300 (sequence 301).
  ASSERT_EQ(signature_lines.size(), 134u);
  EXPECT_EQ(signature_lines[10], "Signature present but no signing_key_id for verification sequence=31");
  EXPECT_EQ(signature_lines[50], "Signature verification failed sequence=151");
  EXPECT_EQ(signature_lines[100], "Signature verification failed sequence=301");

  // For each worker count, the result and each log line's message, fields and level must match the
  // serial run at the same position.
  for (unsigned workers : {2u, 4u, 0u}) {
    SCOPED_TRACE(workers);
    const auto [parallel, parallel_lines] = run(workers);
    EXPECT_EQ(parallel, serial);
    ASSERT_EQ(parallel_lines.size(), serial_lines.size());
    for (std::size_t i = 0; i < serial_lines.size(); ++i) {
      EXPECT_EQ(parallel_lines[i].message, serial_lines[i].message) << i;
      EXPECT_EQ(parallel_lines[i].fields, serial_lines[i].fields) << i;
      EXPECT_EQ(parallel_lines[i].level, serial_lines[i].level) << i;
    }
  }
}

}  // namespace
}  // namespace kavro::core
