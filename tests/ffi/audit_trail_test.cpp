/*
 * Tests for the kavro_verify_audit_trail export. Each test builds an audit database (and sometimes
 * a JSONL mirror) in a temporary directory, calls the export through a handle created in SetUp,
 * and checks three things: the returned JSON, the result stored in the handle's audit_trail_cache,
 * and the captured log lines. A failed verification still returns Success and carries a failure
 * result, which is cached like any other. Bad arguments return InvalidArgument and leave the
 * outputs and the cache untouched. A poisoned cache is skipped, but the result is still returned.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "audit_fixtures.hpp"
#include "kavro/core/audit/audit_records_json.hpp"
#include "lib/ffi_support.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro::ffi {
namespace {

using kavro::test::LogCapture;
using kavro::test::ScopedEnv;
using kavro::test::TempDir;

class AuditTrailExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // KAVRO_DATA_DIR is set before kavro_verify_init runs, so the handle is created with the data
    // directory under this test's temporary directory.
    data_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", (dir_ / "data").c_str());
    handle_ = kavro_verify_init();
    ASSERT_NE(handle_, nullptr);
    // Drops lines logged during init so later contains and index_of checks only see the export's
    // own output.
    log_.clear();
  }
  void TearDown() override { kavro_verify_destroy(handle_); }

  // Runs the export and returns its JSON; the code must be 0.
  std::string verify(const std::string& db, const char* jsonl = nullptr, const char* portal = nullptr) {
    uint8_t* out = nullptr;
    size_t len = 0;
    const int32_t rc = kavro_verify_audit_trail(handle_, db.c_str(), jsonl, portal, &out, &len);
    EXPECT_EQ(rc, Success);
    // On a failing code the out pointer may not have been written, so it is never read.
    if (rc != Success) return {};
    // Copies exactly len bytes, so no terminating NUL is relied on, then releases the export's
    // buffer with its own free function.
    std::string json(reinterpret_cast<char*>(out), len);
    kavro_verify_free(out);
    return json;
  }

  // Reads the handle's cache directly; a failed read means the lock is poisoned and fails the test
  // loudly. The copy returned is nullopt when no verification has been stored yet.
  std::optional<core::AuditVerificationResult> cached() {
    auto slot = handle_->audit_trail_cache.read();
    if (!slot) throw std::runtime_error("cache poisoned");
    return **slot;
  }

  // verification_time_ms varies between runs, so it is masked before an exact comparison, e.g.
  // "verification_time_ms":12 becomes "verification_time_ms":T.
  static std::string without_time(const std::string& json) {
    return std::regex_replace(json, std::regex("\"verification_time_ms\":[0-9]+"), "\"verification_time_ms\":T");
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> data_;
  LogCapture log_;
  KavroVerifyHandle* handle_ = nullptr;
};

TEST_F(AuditTrailExport, VerifiesADatabaseAndCachesTheResult) {
  auto chain = test::make_chain(5);
  test::sign_entry(chain[1]);
  test::sign_entry(chain[3]);
  test::write_audit_db(dir_ / "audit.db", chain);

  const std::string json = verify((dir_ / "audit.db").string());
  EXPECT_EQ(without_time(json),
            "{\"valid\":true,\"total_entries\":5,\"entries_verified\":5,\"hash_chain_valid\":true,"
            "\"signatures_valid\":true,\"genesis_valid\":true,\"portal_key_used\":true,"
            "\"first_tampered_sequence\":null,\"errors\":[],\"verification_time_ms\":T,"
            "\"chain_summary\":{\"sequence_range\":[1,5],\"current_sequence\":5,\"current_hash\":\"" +
                chain[4].entry_hash + "\",\"oldest_entry\":\"" + chain[0].event_timestamp + "\",\"newest_entry\":\"" +
                chain[4].event_timestamp + "\"}}");
  ASSERT_TRUE(cached().has_value());
  EXPECT_EQ(core::serialize_audit_verification_result(*cached()), json);
  EXPECT_TRUE(log_.contains("Verifying audit trail: db=" + (dir_ / "audit.db").string() +
                            ", jsonl=None, portal_key=None"));
  // The cache line must be logged before the completion line; a negative index would mean it was
  // never logged.
  const int cached_line = log_.index_of("Audit trail cached for L5: valid=true, entries=5");
  EXPECT_GE(cached_line, 0);
  EXPECT_GT(log_.index_of("Audit verification complete: valid=true, entries=5"), cached_line);
}

TEST_F(AuditTrailExport, ReportsDamageInsideTheResult) {
  auto chain = test::make_chain(5);
  test::sign_entry(chain[0]);
  {
    // The scope closes the database before the export opens it.
    test::AuditDb db(dir_ / "audit.db");
    db.insert_all(chain);
    // Changing event_type without recomputing entry_hash breaks the chain at sequence 2, so
    // first_tampered_sequence is 2 and exactly one hash-mismatch error is reported.
    db.exec("UPDATE audit_log SET event_type = 'forged' WHERE sequence_number = 2");
  }
  // Empty strings are passed for jsonl and portal; the result still reports only the hash
  // mismatch.
  std::string json = verify((dir_ / "audit.db").string(), "", "");
  auto r = *cached();
  EXPECT_FALSE(r.valid);
  EXPECT_FALSE(r.hash_chain_valid);
  EXPECT_EQ(r.first_tampered_sequence, 2u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("Hash mismatch at sequence 2: computed='", 0), 0u);
  EXPECT_NE(json.find("\"first_tampered_sequence\":2,"), std::string::npos);
  EXPECT_TRUE(log_.contains("Audit trail cached for L5: valid=false, entries=5"));

  // The expected portal key is compared with each entry's key identifier; a mismatch is
  // reported apart from validity.
  const std::string other(64, 'c');
  // A 64-character key that no entry carries leaves portal_key_used false, and the log shows it as
  // Some(...).
  verify((dir_ / "audit.db").string(), nullptr, other.c_str());
  EXPECT_FALSE(cached()->portal_key_used);
  EXPECT_TRUE(log_.contains("Verifying audit trail: db=" + (dir_ / "audit.db").string() +
                            ", jsonl=None, portal_key=Some(\"" + other + "\")"));
}

// A missing database is not an argument error: the code is Success, and the JSON is the fixed
// failure result with zero counts, time 0 and a null chain_summary.
TEST_F(AuditTrailExport, ReadFailureGivesTheFailureResultWithSuccess) {
  const std::string missing = (dir_ / "nope.db").string();
  const std::string json = verify(missing);
  EXPECT_EQ(json,
            "{\"valid\":false,\"total_entries\":0,\"entries_verified\":0,\"hash_chain_valid\":false,"
            "\"signatures_valid\":false,\"genesis_valid\":false,\"portal_key_used\":false,"
            "\"first_tampered_sequence\":null,\"errors\":[\"Verification error: Configuration error: Audit database "
            "not found: " +
                missing + "\"],\"verification_time_ms\":0,\"chain_summary\":null}");
  EXPECT_EQ(core::serialize_audit_verification_result(*cached()), json);
  EXPECT_TRUE(log_.contains("kavro_verify_audit_trail: verification failed: Configuration error: Audit database not found: " +
                            missing));

  // A database without the table fails at preparing the statement, still with 0.
  { test::AuditDb db(dir_ / "other.db", "CREATE TABLE unrelated (x INTEGER)"); }
  verify((dir_ / "other.db").string());
  ASSERT_EQ(cached()->errors.size(), 1u);
  EXPECT_EQ(cached()->errors[0],
            "Verification error: Configuration error: Failed to prepare SQL statement: no such table: audit_log");
}

TEST_F(AuditTrailExport, CrossChecksTheMirror) {
  auto chain = test::make_chain(5);
  test::sign_entry(chain[1]);
  test::write_audit_db(dir_ / "audit.db", chain);
  // CRLF line ends, a blank line and shuffled order: the mirror is read line by line and sorted.
  std::string mirror;
  // The order 2,0,1,4,3, the CRLF line endings and the leading blank line must all be tolerated
  // for the mirror to match the database.
  for (std::size_t i : {2u, 0u, 1u, 4u, 3u}) mirror += test::audit_entry_json(chain[i]) + "\r\n";
  mirror.insert(0, "\r\n");
  test::write_text(dir_ / "audit.jsonl", mirror);
  const std::string db = (dir_ / "audit.db").string();
  const std::string jsonl = (dir_ / "audit.jsonl").string();

  verify(db, jsonl.c_str());
  auto r = *cached();
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.total_entries, 5u);
  // 10 counts the 5 database entries plus the 5 mirror entries, while total_entries stays 5.
  EXPECT_EQ(r.entries_verified, 10u);
  EXPECT_TRUE(log_.contains("Verifying audit trail: db=" + db + ", jsonl=Some(\"" + jsonl + "\"), portal_key=None"));

  // A mirror that is not there turns a clean database into a failure result.
  const std::string missing = (dir_ / "gone.jsonl").string();
  // Only the mirror path changes, so the failure comes solely from the missing JSONL file.
  verify(db, missing.c_str());
  r = *cached();
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.errors, std::vector<std::string>{"Verification error: Configuration error: Audit JSONL file not found: " +
                                               missing});
}

// Each call overwrites the cache: 2 entries, then 7.
TEST_F(AuditTrailExport, SecondCallReplacesTheCachedResult) {
  test::write_audit_db(dir_ / "a.db", test::make_chain(2));
  test::write_audit_db(dir_ / "b.db", test::make_chain(7));
  verify((dir_ / "a.db").string());
  EXPECT_EQ(cached()->total_entries, 2u);
  verify((dir_ / "b.db").string());
  EXPECT_EQ(cached()->total_entries, 7u);
}

TEST_F(AuditTrailExport, RefusesBadArgumentsWithoutTouchingCacheOrOutputs) {
  test::write_audit_db(dir_ / "audit.db", test::make_chain(1));
  const std::string db = (dir_ / "audit.db").string();
  // Sentinel values, so any write by a rejected call would show up in the final checks.
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1);
  size_t len = 77;
  struct Case {
    KavroVerifyHandle* handle;
    const char* db;
    const char* jsonl;
    const char* portal;
    bool null_out, null_len;
    std::string line;
  };
  // Byte 0xff at index 2 can never start a UTF-8 sequence.
  const std::string bad = std::string("au\xff") + "dit.db";
  // One case each for a null handle, db, out or len pointer, and for invalid UTF-8 in each of the
  // three strings. "ab\xe2\x82" is a three-byte sequence cut short at index 2, hence "incomplete"
  // rather than "invalid".
  const Case cases[] = {
      {nullptr, db.c_str(), nullptr, nullptr, false, false,
       "kavro_verify_audit_trail: invalid arguments (db_path or result pointers null)"},
      {handle_, nullptr, nullptr, nullptr, false, false,
       "kavro_verify_audit_trail: invalid arguments (db_path or result pointers null)"},
      {handle_, db.c_str(), nullptr, nullptr, true, false,
       "kavro_verify_audit_trail: invalid arguments (db_path or result pointers null)"},
      {handle_, db.c_str(), nullptr, nullptr, false, true,
       "kavro_verify_audit_trail: invalid arguments (db_path or result pointers null)"},
      {handle_, bad.c_str(), nullptr, nullptr, false, false,
       "kavro_verify_audit_trail: invalid db_path UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {handle_, db.c_str(), bad.c_str(), nullptr, false, false,
       "kavro_verify_audit_trail: invalid jsonl_path UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {handle_, db.c_str(), nullptr, "ab\xe2\x82", false, false,
       "kavro_verify_audit_trail: invalid portal_key_id UTF-8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared per case so that the contains check only matches this call's line.
    log_.clear();
    EXPECT_EQ(kavro_verify_audit_trail(c.handle, c.db, c.jsonl, c.portal, c.null_out ? nullptr : &out,
                                       c.null_len ? nullptr : &len),
              InvalidArgument);
    EXPECT_TRUE(log_.contains(c.line));
    const auto lines = log_.lines();
    // Every log line with this exact message must be at error level.
    for (const auto& l : lines)
      if (l.message == c.line) {
        EXPECT_EQ(l.level, KAVRO_VERIFY_LOG_ERROR);
      }
  }
  EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1));
  EXPECT_EQ(len, 77u);
  // No case reaches verification, so the cache, which starts empty, is still empty.
  EXPECT_FALSE(cached().has_value());
}

TEST_F(AuditTrailExport, PoisonedCacheIsLeftAloneAndTheResultStillReturned) {
  test::write_audit_db(dir_ / "audit.db", test::make_chain(3));
  // An exception thrown while the write guard is held is what poisons the cache for the rest of
  // this test.
  try {
    auto guard = handle_->audit_trail_cache.write();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string json = verify((dir_ / "audit.db").string());
  EXPECT_EQ(json.rfind("{\"valid\":true,\"total_entries\":3,", 0), 0u);
  // Storing into the poisoned cache is skipped, so no cache line is logged, yet the completion
  // line and the valid JSON still come through.
  EXPECT_FALSE(log_.contains_prefix("Audit trail cached for L5"));
  EXPECT_TRUE(log_.contains("Audit verification complete: valid=true, entries=3"));
}

}  // namespace
}  // namespace kavro::ffi
