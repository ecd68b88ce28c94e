/*
 * Tests the SQLite audit reader and the database-only verification. Each test builds audit.db in a
 * temporary directory through the AuditDb helper, sometimes adding raw SQL that stores NULLs,
 * wrong types or tampered values. It then calls read_audit_from_sqlite or verify_audit_database.
 * The reader must return rows in sequence order, turn a NULL payload or signature into a default,
 * leave the file unchanged, see WAL rows not yet checkpointed, and fail with a ConfigError naming
 * the step and the column. The verification cases check the flags, first tampered sequence and
 * single error text each kind of damage gives.
 */
#include <gtest/gtest.h>

#include <functional>

#include "audit_fixtures.hpp"
#include "kavro/core/audit/audit_sources.hpp"
#include "kavro/core/audit/audit_trail.hpp"
#include "test_support.hpp"

namespace kavro::core {
namespace {

using test::AuditDb;
using test::make_chain;

// SQLite gives columns without a declared type no affinity, so a number stored in a text column
// stays a number and reaches the reader with its own type.
constexpr const char* kUntypedSchema =
    "CREATE TABLE audit_log (event_id, event_timestamp, event_type, originator_id, event_payload, sequence_number, "
    "previous_hash, entry_hash, signature, signing_key_id)";

// Gives the error text, or <ok>, for use in assertion messages.
std::string error_text(const Result<std::vector<AuditEntry>, VerifyError>& r) {
  return r.ok() ? std::string("<ok>") : r.error().to_string();
}

TEST(AuditSqliteSource, ReadsRowsInSequenceOrderWithTheirDefaults) {
  test::TempDir dir;
  test::EventCapture logs;
  auto chain = make_chain(4);
  // Signing sequence 3 lets the later comparison of index 2 show that signature and signing_key_id
  // survive the round trip.
  test::sign_entry(chain[2]);
  {
    AuditDb db(dir / "audit.db");
    // Inserted out of order: the statement orders by sequence number.
    for (std::size_t i : {3u, 0u, 2u, 1u}) db.insert(chain[i]);
    // A payload and a signature stored as NULL read as "{}" and "".
    db.exec("UPDATE audit_log SET event_payload = NULL, signature = NULL WHERE sequence_number = 2");
  }
  // Keeps the local copy in line with the NULL stored for sequence 2, which reads back as {}.
  chain[1].event_payload = "{}";

  auto r = read_audit_from_sqlite((dir / "audit.db").string());
  ASSERT_TRUE(r.ok()) << error_text(r);
  ASSERT_EQ(r->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*r)[i].sequence_number, i + 1);
    EXPECT_FALSE((*r)[i].actor.has_value());
  }
  EXPECT_EQ((*r)[1].event_payload, "{}");
  EXPECT_EQ((*r)[1].signature, "");
  // That row was never signed, so its key identifier is empty as well.
  EXPECT_FALSE((*r)[1].signing_key_id.has_value());
  EXPECT_EQ((*r)[2], chain[2]);
  EXPECT_TRUE(logs.has("Opening audit database: " + (dir / "audit.db").string()));
  EXPECT_TRUE(logs.has("Read 4 audit entries from database"));
}

TEST(AuditSqliteSource, LeavesTheDatabaseFileUntouched) {
  test::TempDir dir;
  const auto path = dir / "audit.db";
  test::write_audit_db(path, make_chain(3));
  // Bytes, modification time and the absence of a rollback journal are all checked, so opening and
  // reading must write nothing.
  const std::string before = test::read_text(path);
  const auto mtime = std::filesystem::last_write_time(path);
  ASSERT_TRUE(read_audit_from_sqlite(path.string()).ok());
  EXPECT_EQ(test::read_text(path), before);
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
  EXPECT_FALSE(std::filesystem::exists(dir / "audit.db-journal"));
}

TEST(AuditSqliteSource, EmptyTableGivesNoEntries) {
  test::TempDir dir;
  test::EventCapture logs;
  { AuditDb db(dir / "audit.db"); }
  auto r = read_audit_from_sqlite((dir / "audit.db").string());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(logs.has("Read 0 audit entries from database"));
}

TEST(AuditSqliteSource, NegativeSequenceNumberKeepsItsBits) {
  test::TempDir dir;
  auto chain = make_chain(1);
  chain[0].sequence_number = UINT64_MAX;  // stored as -1
  test::write_audit_db(dir / "audit.db", chain);
  auto r = read_audit_from_sqlite((dir / "audit.db").string());
  ASSERT_TRUE(r.ok());
  // The stored -1 comes back as the same 64 bits, UINT64_MAX, instead of being refused as
  // negative.
  EXPECT_EQ(r->at(0).sequence_number, UINT64_MAX);
}

TEST(AuditSqliteSource, RefusesWhatItCannotReadWithTheStepThatFailed) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string want;  // the full text, or a prefix when it ends in "*"
  };
  // Each read error names the type found, the column's index in the select order and its name,
  // such as index 6 for previous_hash.
  const Case cases[] = {
      {"no such file", [](const auto&) {}, "Configuration error: Audit database not found: {path}"},
      {"no audit_log table", [](const auto& p) { AuditDb db(p, "CREATE TABLE other (x INTEGER)"); },
       "Configuration error: Failed to prepare SQL statement: no such table: audit_log"},
      {"not a database", [](const auto& p) { test::write_text(p, std::string(4096, 'x')); },
       "Configuration error: Failed to prepare SQL statement: file is not a database"},
      {"a directory", [](const auto& p) { std::filesystem::create_directory(p); }, "Configuration error: Failed to *"},
      {"NULL where a text is required",
       [](const auto& p) {
         AuditDb db(p);
         db.insert_all(make_chain(3));
         db.exec("UPDATE audit_log SET previous_hash = NULL WHERE sequence_number = 2");
       },
       "Configuration error: Failed to read audit entry: Invalid column type Null at index: 6, name: previous_hash"},
      {"text sequence number",
       [](const auto& p) {
         AuditDb db(p);
         db.insert_all(make_chain(2));
         db.exec("UPDATE audit_log SET sequence_number = 'x1' WHERE sequence_number = 2");
       },
       "Configuration error: Failed to read audit entry: Invalid column type Text at index: 5, name: sequence_number"},
      // Columns declared without a type keep numbers as numbers, as an agent's schema may.
      {"integer where a text is required",
       [](const auto& p) {
         AuditDb db(p, kUntypedSchema);
         db.insert_all(make_chain(1));
         db.exec("UPDATE audit_log SET event_type = 42");
       },
       "Configuration error: Failed to read audit entry: Invalid column type Integer at index: 2, name: event_type"},
      {"real key identifier",
       [](const auto& p) {
         AuditDb db(p, kUntypedSchema);
         db.insert_all(make_chain(1));
         db.exec("UPDATE audit_log SET signing_key_id = 7.5");
       },
       "Configuration error: Failed to read audit entry: Invalid column type Real at index: 9, name: signing_key_id"},
      {"blob event id",
       [](const auto& p) {
         AuditDb db(p);
         db.insert_all(make_chain(1));
         db.exec("UPDATE audit_log SET event_id = x'6869'");
       },
       "Configuration error: Failed to read audit entry: Invalid column type Blob at index: 0, name: event_id"},
      {"text that is not UTF-8",
       [](const auto& p) {
         AuditDb db(p);
         db.insert_all(make_chain(1));
         db.exec("UPDATE audit_log SET originator_id = CAST(x'61ff62' AS TEXT)");
       },
       "Configuration error: Failed to read audit entry: Conversion error from type Text at index: 3, invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "audit.db";
    c.make(path);
    const auto r = read_audit_from_sqlite(path.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, VerifyError::Kind::ConfigError);
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path.string());
    // A trailing * turns the expected text into a prefix; the directory case fixes only the words
    // up to Failed to.
    if (want.back() == '*') EXPECT_EQ(r.error().to_string().rfind(want.substr(0, want.size() - 1), 0), 0u) << r.error().to_string();
    else EXPECT_EQ(r.error().to_string(), want);
  }
}

// Rows committed to the write-ahead log but not yet checkpointed must be seen by the
// read-only connection while the agent still has the database open.
TEST(AuditSqliteSource, ReadsAWalModeDatabaseWhileTheWriterHoldsIt) {
  test::TempDir dir;
  const auto path = dir / "audit.db";
  AuditDb writer(path);
  // WAL mode with automatic checkpoints off keeps the inserted rows in audit.db-wal while writer
  // stays open, as the next assertion confirms.
  writer.exec("PRAGMA journal_mode=WAL");
  writer.exec("PRAGMA wal_autocheckpoint=0");
  const auto chain = make_chain(5);
  writer.insert_all(chain);
  ASSERT_TRUE(std::filesystem::exists(dir / "audit.db-wal"));
  auto r = read_audit_from_sqlite(path.string());
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(*r, chain);
  // Verification over the same open database must also see those rows and find the chain valid.
  const auto verified = verify_audit_database(path.string(), std::nullopt);
  ASSERT_TRUE(verified.ok());
  EXPECT_TRUE(verified->valid);
}

TEST(AuditDatabaseVerification, FindsDamageInStoredRows) {
  struct Case {
    const char* name;
    std::function<void(std::vector<AuditEntry>&)> build;  // before writing
    const char* sql;                                      // after writing
    bool valid, hash_chain_valid, signatures_valid;
    std::optional<std::uint64_t> first_tampered;
    std::string first_error_prefix;
  };
  // Each case edits entries before writing or runs SQL afterwards. It then states the expected
  // flags, the first tampered sequence, and the start of the only error, where an empty prefix
  // means no errors.
  const Case cases[] = {
      {"intact, two entries signed",
       [](auto& c) {
         test::sign_entry(c[1]);
         test::sign_entry(c[3]);
       },
       nullptr, true, true, true, std::nullopt, ""},
      {"tampered row", [](auto&) {}, "UPDATE audit_log SET event_type = 'forged' WHERE sequence_number = 2", false,
       false, true, 2, "Hash mismatch at sequence 2: computed='"},
      {"broken link",
       [](auto& c) {
         // Gives sequence 3 a previous_hash that does not match sequence 2 and recomputes the
         // hashes, so the reported error is the chain break at 3 rather than a hash mismatch.
         c[2].previous_hash = std::string(64, '0');
         test::rechain(c, 3);
         c[2].entry_hash = audit_entry_hash(c[2]);
         test::rechain(c, 3);
       },
       nullptr, false, false, true, 3, "Hash chain break at sequence 3: expected previous_hash='"},
      {"gap",
       [](auto& c) {
         // Shifts sequences from index 2 up by one, giving 1,2,4,5,6. The rechained hashes stay
         // valid, so only the gap at 4 is reported and the chain flag stays true.
         for (std::size_t i = 2; i < c.size(); ++i) ++c[i].sequence_number;
         test::rechain(c);
       },
       nullptr, false, true, true, 4, "Sequence gap: expected 3, got 4"},
      {"uppercase stored hash with a valid signature",
       [](auto& c) {
         // The signature is made over the uppercased hash and verifies, but that stored hash no
         // longer matches the computed one, so sequence 5 is a hash mismatch.
         for (auto& ch : c[4].entry_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         test::sign_entry(c[4]);
       },
       nullptr, false, false, true, 5, "Hash mismatch at sequence 5: computed='"},
      {"corrupted signature",
       [](auto& c) {
         test::sign_entry(c[0]);
         // One changed character breaks the signature without touching any hash, so no sequence is
         // marked tampered and the error is a count of signature failures.
         c[0].signature[5] = c[0].signature[5] == 'a' ? 'b' : 'a';
       },
       nullptr, false, true, false, std::nullopt, "1 signature verification failures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto chain = make_chain(5);
    c.build(chain);
    {
      AuditDb db(dir / "audit.db");
      db.insert_all(chain);
      if (c.sql) db.exec(c.sql);
    }
    auto r = verify_audit_database((dir / "audit.db").string(), std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->valid, c.valid);
    EXPECT_EQ(r->hash_chain_valid, c.hash_chain_valid);
    EXPECT_EQ(r->signatures_valid, c.signatures_valid);
    EXPECT_EQ(r->first_tampered_sequence, c.first_tampered);
    EXPECT_EQ(r->total_entries, 5u);
    // An empty prefix marks a case that expects no errors at all.
    if (c.first_error_prefix.empty()) {
      EXPECT_TRUE(r->errors.empty());
    } else {
      ASSERT_EQ(r->errors.size(), 1u);
      EXPECT_EQ(r->errors[0].rfind(c.first_error_prefix, 0), 0u) << r->errors[0];
    }
  }
}

}  // namespace
}  // namespace kavro::core
