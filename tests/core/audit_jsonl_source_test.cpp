/*
 * Tests the JSONL audit reader and the full verification that checks the SQLite database and its
 * JSONL mirror together. The reader tests write a file into a fresh temporary directory and call
 * read_audit_from_jsonl. They then check either the sorted entries and log lines, or a ConfigError
 * text naming the failing line. The AuditFullVerification fixture writes one entry list to
 * audit.db and another to audit.jsonl, then runs verify_audit_full. Each test shapes the two
 * sources separately to show which source's findings reach the combined result.
 */
#include <gtest/gtest.h>

#include <functional>

#include "audit_fixtures.hpp"
#include "kavro/core/audit/audit_sources.hpp"
#include "kavro/core/audit/audit_trail.hpp"
#include "test_support.hpp"

namespace kavro::core {
namespace {

using test::audit_entry_json;
using test::make_chain;

// Keeps only the sequence numbers, so one assertion can check the whole order.
std::vector<std::uint64_t> sequences(const std::vector<AuditEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.sequence_number);
  return out;
}

TEST(AuditJsonlSource, ReadsLinesInAnyLayoutAndSortsThemStably) {
  test::TempDir dir;
  test::EventCapture logs;
  auto chain = make_chain(4);
  chain[2].event_payload = std::string(20000, 'p');  // one line longer than the read buffer
  // Changing the payload invalidates the stored hashes, so the chain is recomputed before any
  // entry is written.
  test::rechain(chain);
  // The duplicate keeps sequence 1 and differs only in event_id. It is written after chain[0] and
  // must come out second, which shows that equal sequence numbers keep file order.
  auto dup = chain[0];
  dup.event_id = "second-with-seq-1";
  const std::string nbsp_line = "\xc2\xa0\t \xe3\x80\x80";
  // The text mixes CRLF and LF endings, an empty line, a line of only blank characters, leading
  // and trailing whitespace, and a last line without a line feed. Blank lines are skipped and the
  // five entry lines are read.
  const std::string text = audit_entry_json(chain[2]) + "\r\n" + "\n" + nbsp_line + "\r\n" + "  " +
                           audit_entry_json(chain[0]) + " \t\r\n" + audit_entry_json(dup) + "\n" +
                           audit_entry_json(chain[3]) + "\n" + audit_entry_json(chain[1]);  // no final line feed
  const auto path = dir / "audit.jsonl";
  test::write_text(path, text);

  auto r = read_audit_from_jsonl(path.string());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // File order by sequence is 3,1,1,4,2; the stable sort gives 1,1,2,3,4.
  EXPECT_EQ(sequences(*r), (std::vector<std::uint64_t>{1, 1, 2, 3, 4}));
  EXPECT_EQ((*r)[0], chain[0]);
  EXPECT_EQ((*r)[1].event_id, "second-with-seq-1");
  // Index 3 holds sequence 3, the long line, so it was read whole even though it exceeds the read
  // buffer.
  EXPECT_EQ((*r)[3], chain[2]);
  EXPECT_TRUE(logs.has("Opening audit JSONL file: " + path.string()));
  EXPECT_TRUE(logs.has("Read 5 audit entries from JSONL file"));

  // An empty file is not an error and gives an empty list.
  test::write_text(path, "");
  r = read_audit_from_jsonl(path.string());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(AuditJsonlSource, NamesTheLineThatFailed) {
  const auto chain = make_chain(3);
  const std::string good = audit_entry_json(chain[0]);
  // Each case prepares the path its own way and expects an error text starting with want; {path}
  // is replaced by the real path.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string want;  // a prefix
  };
  const Case cases[] = {
      {"no such file", [](const auto&) {}, "Configuration error: Audit JSONL file not found: {path}"},
      {"a directory", [](const auto& p) { std::filesystem::create_directory(p); },
       "Configuration error: Failed to read line 1: Is a directory (os error 21)"},
      {"malformed line after a blank one", [&](const auto& p) { test::write_text(p, good + "\n\n{\"event_id\":\n"); },
       "Configuration error: Failed to parse line 3: "},
      {"two objects on one line", [&](const auto& p) { test::write_text(p, good + good + "\n"); },
       "Configuration error: Failed to parse line 1: trailing characters at line 1 column"},
      {"invalid UTF-8", [&](const auto& p) { test::write_text(p, good + "\n\"\xff\"\n"); },
       "Configuration error: Failed to read line 2: stream did not contain valid UTF-8"},
      {"payload object", [&](const auto& p) {
         // The first 17 characters replaced are the payload key and its opening quote. The
         // replacement makes the payload an object and opens a string for an extra key x, so the
         // reported failure is the payload's type rather than a syntax error.
         std::string bad = good;
         bad.replace(bad.find("\"event_payload\":\""), 17 + 10, "\"event_payload\":{\"step\":0},\"x\":\"");
         test::write_text(p, bad);
       },
       "Configuration error: Failed to parse line 1: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's file or folder from affecting the next.
    test::TempDir dir;
    const auto path = dir / "audit.jsonl";
    c.make(path);
    const auto r = read_audit_from_jsonl(path.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, VerifyError::Kind::ConfigError);
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path.string());
    // rfind at position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(r.error().to_string().rfind(want, 0), 0u) << r.error().to_string();
  }
}

// write fills both sources from separate entry lists, and run verifies them with an optional
// portal key.
class AuditFullVerification : public ::testing::Test {
 protected:
  void write(const std::vector<AuditEntry>& db, const std::vector<AuditEntry>& mirror) {
    test::write_audit_db(db_, db);
    test::write_text(jsonl_, test::audit_jsonl(mirror));
  }
  Result<AuditVerificationResult, VerifyError> run(const std::optional<std::string>& portal = std::nullopt) {
    return verify_audit_full(db_.string(), jsonl_.string(), portal);
  }
  // Declared before db_ and jsonl_ because their initializers use it; members are built in
  // declaration order.
  test::TempDir dir_;
  std::filesystem::path db_ = dir_ / "audit.db";
  std::filesystem::path jsonl_ = dir_ / "audit.jsonl";
};

TEST_F(AuditFullVerification, MatchingSourcesAreValidTogether) {
  const auto chain = make_chain(6);
  write(chain, chain);
  auto r = run();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->valid);
  EXPECT_EQ(r->total_entries, 6u);
  // Both sources are counted: 6 entries in the database plus 6 in the mirror give 12.
  EXPECT_EQ(r->entries_verified, 12u);
  EXPECT_EQ(r->chain_summary->current_hash, chain[5].entry_hash);
  EXPECT_TRUE(r->errors.empty());

  // The old database is removed so the empty run starts from a new file with no rows.
  std::filesystem::remove(db_);
  write({}, {});
  r = run();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->valid);
  // With no entries there is no chain summary to report.
  EXPECT_FALSE(r->chain_summary.has_value());
}

TEST_F(AuditFullVerification, MirrorMissingTheNewestEntryFailsBothCrossChecks) {
  const auto chain = make_chain(5);
  write(chain, std::vector<AuditEntry>(chain.begin(), chain.end() - 1));
  const auto r = run();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->valid);
  // The shorter mirror is still an intact chain, so only the cross-checks of count and final hash
  // fail, in that order.
  EXPECT_TRUE(r->hash_chain_valid);
  EXPECT_EQ(r->errors, (std::vector<std::string>{
                           "Entry count mismatch: SQLite=5, JSONL=4",
                           "Final hash mismatch: SQLite=" + chain[4].entry_hash + ", JSONL=" + chain[3].entry_hash}));
}

TEST_F(AuditFullVerification, TamperedMirrorFailsWithoutErrorTexts) {
  const auto chain = make_chain(5);
  auto mirror = chain;
  mirror[2].event_payload = "{\"step\":99}";
  write(chain, mirror);
  const auto r = run();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->valid);
  // The edit breaks the mirror's chain at sequence 3 (index 2). That sets the flags and the
  // tampered sequence but adds no error text.
  EXPECT_FALSE(r->hash_chain_valid);
  EXPECT_EQ(r->first_tampered_sequence, 3u);
  EXPECT_TRUE(r->errors.empty());
}

TEST_F(AuditFullVerification, DatabaseDecidesErrorsAndTamperedSequence) {
  auto chain = make_chain(5);
  auto db = chain;
  db[1].event_type = "forged";
  auto mirror = chain;
  mirror[3].event_type = "forged too";
  write(db, mirror);
  const auto r = run();
  ASSERT_TRUE(r.ok());
  // The database's tamper at sequence 2 wins over the mirror's at sequence 4, and only the
  // database's error text is kept.
  EXPECT_EQ(r->first_tampered_sequence, 2u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].rfind("Hash mismatch at sequence 2:", 0), 0u);
}

TEST_F(AuditFullVerification, FlagsAreTrueOnlyWhenTrueInBoth) {
  auto chain = make_chain(3);
  test::sign_entry(chain[1]);
  auto mirror = chain;
  // Flips one hex digit, choosing e when it is already f, so the signature always changes.
  mirror[1].signature[3] = mirror[1].signature[3] == 'f' ? 'e' : 'f';
  write(chain, mirror);
  const auto r = run(std::string(test::kRfc8032Public));
  ASSERT_TRUE(r.ok());
  // The database's signature verifies but the mirror's does not, so the combined flag is false
  // while the hash chain stays valid.
  EXPECT_FALSE(r->signatures_valid);
  EXPECT_TRUE(r->portal_key_used);
  EXPECT_TRUE(r->hash_chain_valid);
  EXPECT_FALSE(r->valid);
  EXPECT_TRUE(r->errors.empty());
}

TEST_F(AuditFullVerification, ReadFailuresStopTheFlow) {
  // With the database missing, the run returns an error naming it rather than a verification
  // result.
  test::write_text(jsonl_, test::audit_jsonl(make_chain(2)));
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Configuration error: Audit database not found: " + db_.string());

  // Swapping which file is missing shows that the mirror's absence also stops the run.
  std::filesystem::remove(jsonl_);
  test::write_audit_db(db_, make_chain(2));
  r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Configuration error: Audit JSONL file not found: " + jsonl_.string());
}

}  // namespace
}  // namespace kavro::core
