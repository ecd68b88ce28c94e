// Audit-trail fixtures: chains with correct hashes, signing with the RFC 8032 section 7.1
// TEST 1 key, real SQLite audit databases and JSON Lines mirrors, and a capture of log events.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "kavro/common/hex.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/core/audit/audit_chain.hpp"
#include "kavro/crypto/ed25519.hpp"
#include "log_recorder.hpp"

namespace kavro::test {

// RFC 8032 section 7.1 TEST 1 key pair; sign_entry uses this secret by default.
inline constexpr const char* kRfc8032Secret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
inline constexpr const char* kRfc8032Public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Entries 1..n, linked from "genesis", each with its correct hash.
inline std::vector<core::AuditEntry> make_chain(std::size_t n, std::uint64_t first_seq = 1) {
  std::vector<core::AuditEntry> out;
  // The first entry's previous_hash is the text "genesis", not an empty hash.
  std::string prev = "genesis";
  for (std::size_t i = 0; i < n; ++i) {
    core::AuditEntry e;
    e.event_id = "evt-" + std::to_string(i + 1);
    // Day i % 9 + 1 keeps one digit, so the timestamp stays well formed; after nine entries the
    // days repeat, so timestamps are not in order.
    e.event_timestamp = "2024-01-0" + std::to_string(i % 9 + 1) + "T00:00:00Z";
    e.event_type = i % 2 ? "tool_call" : "decision";
    e.originator_id = "agent-7";
    e.event_payload = "{\"step\":" + std::to_string(i) + "}";
    e.sequence_number = first_seq + i;
    e.previous_hash = prev;
    // Hashed once all fields above are set; changing any of them afterwards calls for rechain.
    e.entry_hash = core::audit_entry_hash(e);
    prev = e.entry_hash;
    out.push_back(std::move(e));
  }
  return out;
}

// Re-links and re-hashes from position `from` on, as an agent writing the trail would.
inline void rechain(std::vector<core::AuditEntry>& chain, std::size_t from = 0) {
  for (std::size_t i = from; i < chain.size(); ++i) {
    chain[i].previous_hash = i == 0 ? "genesis" : chain[i - 1].entry_hash;
    chain[i].entry_hash = core::audit_entry_hash(chain[i]);
  }
}

inline void sign_entry(core::AuditEntry& e, const char* secret_hex = kRfc8032Secret) {
  const SecretBytes seed(*from_hex(secret_hex));
  const auto pub = crypto::ed25519_public_key(seed);
  // Signs the bytes decoded from entry_hash, not its hex text; the key id stored is the public key
  // in hex.
  const auto sig = crypto::ed25519_sign(seed, *from_hex(e.entry_hash));
  e.signature = to_hex(*sig);
  e.signing_key_id = to_hex(*pub);
}

// The table as an agent creates it.
inline constexpr const char* kAuditLogSchema =
    "CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL, "
    "event_timestamp TEXT NOT NULL, event_type TEXT NOT NULL, originator_id TEXT NOT NULL, event_payload TEXT, "
    "sequence_number INTEGER NOT NULL, previous_hash TEXT, entry_hash TEXT NOT NULL, signature TEXT, "
    "signing_key_id TEXT)";

// A writable connection to a test database, closed on destruction.
class AuditDb {
 public:
  // Passing a null schema skips table creation, for tests that build another layout through
  // exec().
  explicit AuditDb(const std::filesystem::path& path, const char* schema = kAuditLogSchema) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot create test database");
    if (schema) exec(schema);
  }
  AuditDb(const AuditDb&) = delete;
  AuditDb& operator=(const AuditDb&) = delete;
  ~AuditDb() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    // Throws with SQLite's message, or "?" when there is none, and frees that message first.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("test SQL failed: " + msg + " in " + sql);
    }
  }

  void insert(const core::AuditEntry& e) {
    sqlite3_stmt* s = nullptr;
    const char* sql =
        "INSERT INTO audit_log (event_id, event_timestamp, event_type, originator_id, event_payload, "
        "sequence_number, previous_hash, entry_hash, signature, signing_key_id) VALUES (?,?,?,?,?,?,?,?,?,?)";
    // The id column is left to AUTOINCREMENT; the values are bound in the order of the column
    // list.
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error("prepare insert");
    // SQLITE_TRANSIENT makes SQLite copy each text, so the bound strings need not outlive the
    // bind.
    auto text = [s](int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); };
    text(1, e.event_id);
    text(2, e.event_timestamp);
    text(3, e.event_type);
    text(4, e.originator_id);
    text(5, e.event_payload);
    sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(e.sequence_number));
    text(7, e.previous_hash);
    text(8, e.entry_hash);
    // An empty signature is stored as NULL and an absent key id as NULL; previous_hash is always
    // stored as text.
    if (e.signature.empty()) sqlite3_bind_null(s, 9);
    else text(9, e.signature);
    if (e.signing_key_id) text(10, *e.signing_key_id);
    else sqlite3_bind_null(s, 10);
    const int rc = sqlite3_step(s);
    // The statement is finalized before the result is checked, so a failed insert does not leak
    // it.
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
  }

  void insert_all(const std::vector<core::AuditEntry>& entries) {
    // One statement per entry and no surrounding transaction, so each row commits on its own.
    for (const auto& e : entries) insert(e);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Writes a whole database in one go and closes it.
inline void write_audit_db(const std::filesystem::path& path, const std::vector<core::AuditEntry>& entries) {
  // The schema is always created here, so the path must not already hold an audit_log table, or
  // the CREATE fails and throws.
  AuditDb db(path);
  db.insert_all(entries);
}

// One mirror line: the entry under its main field names.
inline std::string audit_entry_json(const core::AuditEntry& e) {
  // Fields in a fixed order; sequence_number is a bare number, and signature is always present, as
  // "" when unsigned, unlike the database's NULL.
  std::string out = "{\"event_id\":" + json_quote(e.event_id) + ",\"event_timestamp\":" + json_quote(e.event_timestamp) +
                    ",\"event_type\":" + json_quote(e.event_type) + ",\"originator_id\":" + json_quote(e.originator_id) +
                    ",\"event_payload\":" + json_quote(e.event_payload) +
                    ",\"sequence_number\":" + std::to_string(e.sequence_number) +
                    ",\"previous_hash\":" + json_quote(e.previous_hash) + ",\"entry_hash\":" + json_quote(e.entry_hash) +
                    ",\"signature\":" + json_quote(e.signature);
  // The key id is left out when absent, rather than written as null.
  if (e.signing_key_id) out += ",\"signing_key_id\":" + json_quote(*e.signing_key_id);
  return out + "}";
}

inline std::string audit_jsonl(const std::vector<core::AuditEntry>& entries, const char* eol = "\n") {
  std::string out;
  // Every line ends with eol, the last one too; pass "\r\n" for CRLF mirrors.
  for (const auto& e : entries) out += audit_entry_json(e) + eol;
  return out;
}

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::string fields;  // "name=value" joined by ", ", texts quoted
};

// Every event of the shared record, with its fields joined into one text.
class EventCapture : public LogRecorder {
 public:
  // Copies the shared record at the time of the call and joins each event's fields in their stored
  // order.
  std::vector<CapturedEvent> snapshot() const {
    std::vector<CapturedEvent> out;
    for (auto& e : LogRecorder::events()) {
      std::string fields;
      for (const auto& [name, value] : e.fields) {
        if (!fields.empty()) fields += ", ";
        fields += name + "=" + value;
      }
      out.push_back({e.level, std::move(e.target), std::move(e.message), std::move(fields)});
    }
    return out;
  }
  // Exact match on the message text alone; fields and level are ignored.
  bool has(std::string_view message) const {
    for (const auto& e : snapshot())
      if (e.message == message) return true;
    return false;
  }
  std::optional<CapturedEvent> find(std::string_view message) const {
    const auto all = snapshot();
    // Walks from the newest event, so the latest match is returned.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->message == message) return *it;
    return std::nullopt;
  }
};

}  // namespace kavro::test
