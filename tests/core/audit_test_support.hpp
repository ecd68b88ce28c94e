// Audit-trail fixtures shared by the core tests: chains with correct hashes, signing with the
// RFC 8032 section 7.1 TEST 1 key, and a capture of the log events.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavro/common/hex.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/core/audit/audit_chain.hpp"
#include "kavro/crypto/ed25519.hpp"

namespace kavro::test {

inline constexpr const char* kRfc8032Secret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kRfc8032Public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Entries 1..n, linked from "genesis", each with its correct hash.
inline std::vector<core::AuditEntry> make_chain(std::size_t n, std::uint64_t first_seq = 1) {
  std::vector<core::AuditEntry> out;
  std::string prev = "genesis";
  for (std::size_t i = 0; i < n; ++i) {
    core::AuditEntry e;
    e.event_id = "evt-" + std::to_string(i + 1);
    e.event_timestamp = "2024-01-0" + std::to_string(i % 9 + 1) + "T00:00:00Z";
    e.event_type = i % 2 ? "tool_call" : "decision";
    e.originator_id = "agent-7";
    e.event_payload = "{\"step\":" + std::to_string(i) + "}";
    e.sequence_number = first_seq + i;
    e.previous_hash = prev;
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
  const auto sig = crypto::ed25519_sign(seed, *from_hex(e.entry_hash));
  e.signature = to_hex(*sig);
  e.signing_key_id = to_hex(*pub);
}

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::string fields;  // "name=value" joined by ", ", texts quoted
};

// Installs a process-wide subscriber at trace level (once) and records every event.
class LogCapture {
 public:
  LogCapture() {
    static const bool installed = [] {
      log::SubscriberConfig c;
      c.filter = "trace";
      c.colour = false;
      c.to_stderr = true;
      c.observer = &LogCapture::observe;
      return log::install_subscriber(c);
    }();
    (void)installed;
    std::lock_guard lock(mutex());
    events().clear();
  }
  std::vector<CapturedEvent> snapshot() const {
    std::lock_guard lock(mutex());
    return events();
  }
  bool has(std::string_view message) const {
    for (const auto& e : snapshot())
      if (e.message == message) return true;
    return false;
  }
  std::optional<CapturedEvent> find(std::string_view message) const {
    const auto all = snapshot();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->message == message) return *it;
    return std::nullopt;
  }

 private:
  static void observe(const log::Event& ev) {
    std::string fields;
    for (const auto& f : *ev.fields) {
      if (!fields.empty()) fields += ", ";
      fields += std::string(f.name) + "=" + f.value.text;
    }
    std::lock_guard lock(mutex());
    events().push_back({ev.level, std::string(ev.target), std::string(ev.message), fields});
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<CapturedEvent>& events() {
    static std::vector<CapturedEvent> v;
    return v;
  }
};

}  // namespace kavro::test
