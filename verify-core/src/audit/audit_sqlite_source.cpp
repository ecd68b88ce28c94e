/*
 * Reads every row of an agent's audit_log table from a SQLite file into AuditEntry values, in
 * ascending sequence_number order. read_audit_from_sqlite opens the file read-only, prepares the
 * one fixed SELECT and steps through it row by row. map_audit_row turns each row into an entry
 * through text_column, which requires the TEXT storage class and valid UTF-8. Handles are owned by
 * unique_ptr deleters, so every early return finalizes the statement and closes the database. Any
 * failure, from a missing file to one badly typed cell, ends the read with a configuration error
 * and returns no partial list.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "kavro/common/json_text.hpp"
#include "kavro/common/log.hpp"
#include "kavro/core/audit/audit_sources.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kTarget = "kavro_verify_core::audit";

// The one statement run against the agent's database: fixed, without parameters, so
// nothing from outside can shape the query. COALESCE turns the optional payload and
// signature into texts so that the typed checks below only ever see TEXT there.
constexpr std::string_view kSelectAuditLog =
    "SELECT event_id, event_timestamp, event_type, originator_id,\n"
    "                    COALESCE(event_payload, '{}') as event_payload,\n"
    "                    sequence_number, previous_hash, entry_hash,\n"
    "                    COALESCE(signature, '') as signature,\n"
    "                    signing_key_id\n"
    "             FROM audit_log\n"
    "             ORDER BY sequence_number ASC";
static_assert(kSelectAuditLog.size() == 355);

struct DbClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Names an SQLite storage class for error messages; any code other than the four listed is
// reported as Blob.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

// Builds the type error text from the storage class name, the column index and the column's name,
// using an empty name when SQLite gives none.
std::string invalid_type(sqlite3_stmt* s, int col, int type) {
  const char* name = sqlite3_column_name(s, col);
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col, name ? name : "");
}

// The storage class is checked before any getter runs: sqlite3_column_text would silently
// turn an INTEGER or a NULL into text.
Result<std::string, std::string> text_column(sqlite3_stmt* s, int col) {
  const int type = sqlite3_column_type(s, col);
  if (type != SQLITE_TEXT) return make_err(invalid_type(s, col, type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  const int n = sqlite3_column_bytes(s, col);
  // A null text pointer becomes an empty string rather than being dereferenced.
  std::string text(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
  if (!is_valid_utf8(text)) {
    return make_err(fmt::format("Conversion error from type Text at index: {}, invalid UTF-8", col));
  }
  return text;
}

// Column positions follow the SELECT list: 0 to 4 and 6 to 8 must be TEXT, 5 must be INTEGER, and
// 9 may be NULL or TEXT. The first column that breaks this fails the whole row.
Result<AuditEntry, std::string> map_audit_row(sqlite3_stmt* s) {
  AuditEntry e;
  std::string* const texts[] = {&e.event_id, &e.event_timestamp, &e.event_type, &e.originator_id, &e.event_payload};
  for (int col = 0; col < 5; ++col) {
    auto t = text_column(s, col);
    if (!t) return make_err(std::move(t).error());
    *texts[col] = std::move(t).value();
  }
  // A REAL or TEXT sequence_number is rejected rather than converted, while a stored -1 passes
  // this check and becomes 18446744073709551615 below.
  if (const int type = sqlite3_column_type(s, 5); type != SQLITE_INTEGER) return make_err(invalid_type(s, 5, type));
  // Stored as a signed 64-bit integer; the bits are taken as they are.
  e.sequence_number = static_cast<std::uint64_t>(sqlite3_column_int64(s, 5));
  std::string* const more[] = {&e.previous_hash, &e.entry_hash, &e.signature};
  for (int col = 6; col < 9; ++col) {
    auto t = text_column(s, col);
    if (!t) return make_err(std::move(t).error());
    *more[col - 6] = std::move(t).value();
  }
  // signing_key_id keeps its default when the column is NULL; otherwise it must be valid UTF-8
  // text like the other text columns.
  if (sqlite3_column_type(s, 9) != SQLITE_NULL) {
    auto t = text_column(s, 9);
    if (!t) return make_err(std::move(t).error());
    e.signing_key_id = std::move(t).value();
  }
  return e;
}

// Wraps every failure of this reader as a configuration error whose text is the prefix followed by
// the detail.
VerifyError fail(std::string_view prefix, std::string_view detail) {
  return VerifyError::config_error(fmt::format("{}{}", prefix, detail));
}

}  // namespace

Result<std::vector<AuditEntry>, VerifyError> read_audit_from_sqlite(const std::string& path) {
  log::Span span("read_audit_from_sqlite", {log::Field{"path", log::str(path)}});
  struct stat st {};
  // The stat check gives a missing file its own message before SQLite is involved, since the
  // read-only open would not create the file.
  if (::stat(path.c_str(), &st) != 0) return make_err(fail("Audit database not found: ", path));
  KLOG_INFO(kTarget, "Opening audit database: {}", path);

  sqlite3* raw_db = nullptr;
  const int open_rc = sqlite3_open_v2(path.c_str(), &raw_db, SQLITE_OPEN_READONLY, nullptr);
  // The handle is owned before the result is checked, because SQLite may return a handle even when
  // opening fails. Its message is then preferred over the generic text for the code.
  Db db(raw_db);
  if (open_rc != SQLITE_OK) {
    return make_err(fail("Failed to open audit database: ", db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(open_rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Waits up to 5000 ms for a lock held by another connection before a step gives up as busy.
  if (const int rc = sqlite3_busy_timeout(db.get(), 5000); rc != SQLITE_OK) {
    const std::string text = sqlite3_errstr(rc);
    db.reset();
    return make_err(fail("Failed to open audit database: ", text));
  }

  sqlite3_stmt* raw_stmt = nullptr;
  const int prep_rc = sqlite3_prepare_v3(db.get(), kSelectAuditLog.data(), static_cast<int>(kSelectAuditLog.size()), 0,
                                         &raw_stmt, nullptr);
  Stmt stmt(raw_stmt);
  // A null statement returned with SQLITE_OK is treated as a failure too, so stepping never sees a
  // null handle.
  if (prep_rc != SQLITE_OK || !stmt) return make_err(fail("Failed to prepare SQL statement: ", sqlite3_errmsg(db.get())));
  // The fixed query has no placeholders, and this check turns any nonzero parameter count into an
  // error instead of stepping with unbound parameters.
  if (const int n = sqlite3_bind_parameter_count(stmt.get()); n != 0) {
    return make_err(fail("Failed to query audit entries: ", fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", n)));
  }

  std::vector<AuditEntry> entries;
  // Steps until SQLITE_DONE. Any other code ends the read with SQLite's message, and one bad row
  // discards all rows read so far.
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return make_err(fail("Failed to read audit entry: ", sqlite3_errmsg(db.get())));
    auto entry = map_audit_row(stmt.get());
    if (!entry) return make_err(fail("Failed to read audit entry: ", entry.error()));
    entries.push_back(std::move(entry).value());
  }
  KLOG_INFO(kTarget, "Read {} audit entries from database", entries.size());
  return entries;
}

}  // namespace kavro::core
