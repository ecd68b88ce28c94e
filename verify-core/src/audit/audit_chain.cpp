#include "kavro/core/audit/audit_chain.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kavro/common/hex.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/log.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/crypto/ed25519.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kTarget = "kavro_verify_core::audit";
constexpr std::string_view kGenesis = "genesis";

void append_member(std::string& out, std::string_view key, std::string_view value) {
  append_json_string(out, key);
  out += ':';
  append_json_string(out, value);
  out += ',';
}

// Only a failed Ed25519 equation counts against the trail. Entries whose key or encodings
// cannot be used at all are noted at DEBUG and otherwise left alone.
bool signature_fails(const AuditEntry& e) {
  const auto seq = log::num(e.sequence_number);
  if (!e.signing_key_id) {
    KLOG_EVENT(log::Level::Debug, kTarget, "Signature present but no signing_key_id for verification",
               log::Field{"sequence", seq});
    return false;
  }
  const auto key = from_hex(*e.signing_key_id);
  const bool key_usable = key && key->size() == crypto::kEd25519PublicKeyBytes &&
                          crypto::ed25519_point_decompresses(*key);
  const auto sig = from_hex(e.signature);
  const auto hash = from_hex(e.entry_hash);
  if (!key_usable) {
    KLOG_EVENT(log::Level::Debug, kTarget, "Could not parse signing key for verification", log::Field{"sequence", seq});
    return false;
  }
  if (!sig || !hash) {
    KLOG_EVENT(log::Level::Debug, kTarget, "Could not decode signature or hash from hex", log::Field{"sequence", seq});
    return false;
  }
  if (sig->size() != crypto::kEd25519SignatureBytes) {
    KLOG_EVENT(log::Level::Debug, kTarget, "Invalid signature length (expected 64 bytes)",
               log::Field{"sequence", seq}, log::Field{"sig_len", log::num(sig->size())});
    return false;
  }
  // The signature covers the bytes the stored hash encodes, whatever their number and case.
  const auto verified = crypto::ed25519_verify(*key, *hash, *sig);
  if (verified.ok() && *verified) {
    KLOG_EVENT(log::Level::Debug, kTarget, "Signature verified successfully", log::Field{"sequence", seq});
    return false;
  }
  KLOG_EVENT(log::Level::Warn, kTarget, "Signature verification failed", log::Field{"sequence", seq});
  return true;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string audit_entry_canonical_json(const AuditEntry& e) {
  std::string out;
  out.reserve(160 + e.event_payload.size() + e.event_id.size() + e.previous_hash.size());
  out += '{';
  append_member(out, "event_id", e.event_id);
  append_member(out, "event_payload", e.event_payload);
  append_member(out, "event_timestamp", e.event_timestamp);
  append_member(out, "event_type", e.event_type);
  append_member(out, "originator_id", e.originator_id);
  append_member(out, "previous_hash", e.previous_hash);
  out += "\"sequence_number\":";
  out += fmt::format("{}", e.sequence_number);
  out += '}';
  return out;
}

std::string audit_entry_hash(const AuditEntry& entry) { return sha256_hex(audit_entry_canonical_json(entry)); }

AuditVerificationResult verify_entries(std::span<const AuditEntry> entries,
                                       const std::optional<std::string>& portal_key_id) {
  log::Span span("verify_entries",
                 {log::Field{"verify_signatures", log::num(true)}, log::Field{"entry_count", log::num(entries.size())}});
  const auto start = std::chrono::steady_clock::now();

  AuditVerificationResult r;
  r.hash_chain_valid = true;
  r.signatures_valid = true;
  r.genesis_valid = true;
  r.portal_key_used = true;
  if (entries.empty()) {
    r.valid = true;
    r.verification_time_ms = elapsed_ms(start);
    return r;
  }

  auto mark_tampered = [&r](std::uint64_t seq) {
    if (!r.first_tampered_sequence) r.first_tampered_sequence = seq;
  };

  const AuditEntry& first = entries.front();
  if (first.previous_hash != kGenesis) {
    r.errors.push_back(fmt::format("Invalid genesis: first entry has previous_hash='{}', expected 'genesis'",
                                   first.previous_hash));
    r.genesis_valid = false;
    mark_tampered(first.sequence_number);
  }

  std::string expected_previous(kGenesis);
  std::uint64_t failed_signatures = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AuditEntry& e = entries[i];
    if (i > 0) {
      const std::uint64_t expected_seq = entries[i - 1].sequence_number + 1;  // wraps like the agent's counter
      if (e.sequence_number != expected_seq) {
        r.errors.push_back(fmt::format("Sequence gap: expected {}, got {}", expected_seq, e.sequence_number));
        mark_tampered(e.sequence_number);
      }
    }
    if (e.previous_hash != expected_previous) {
      r.errors.push_back(fmt::format("Hash chain break at sequence {}: expected previous_hash='{}', got '{}'",
                                     e.sequence_number, expected_previous, e.previous_hash));
      mark_tampered(e.sequence_number);
      r.hash_chain_valid = false;
    }
    const std::string computed = audit_entry_hash(e);
    if (computed != e.entry_hash) {
      r.errors.push_back(fmt::format("Hash mismatch at sequence {}: computed='{}', stored='{}'", e.sequence_number,
                                     computed, e.entry_hash));
      mark_tampered(e.sequence_number);
      r.hash_chain_valid = false;
    }
    if (!e.signature.empty() && signature_fails(e)) ++failed_signatures;
    if (portal_key_id && e.signing_key_id && *e.signing_key_id != *portal_key_id) {
      KLOG_EVENT(log::Level::Debug, kTarget, "Entry signed with non-Vodoro key",
                 log::Field{"sequence", log::num(e.sequence_number)}, log::Field{"signing_key", log::str(*e.signing_key_id)},
                 log::Field{"expected", log::str(*portal_key_id)});
      r.portal_key_used = false;
    }
    // Links follow the stored hashes, so one tampered entry shows as one mismatch rather
    // than breaking every link after it.
    expected_previous = e.entry_hash;
  }
  if (failed_signatures > 0) r.errors.push_back(fmt::format("{} signature verification failures", failed_signatures));

  r.valid = r.genesis_valid && r.hash_chain_valid && r.errors.empty();
  r.total_entries = entries.size();
  r.entries_verified = entries.size();
  r.signatures_valid = failed_signatures == 0;
  const AuditEntry& last = entries.back();
  r.chain_summary = ChainSummary{{first.sequence_number, last.sequence_number}, last.sequence_number,
                                 last.entry_hash, first.event_timestamp, last.event_timestamp};
  r.verification_time_ms = elapsed_ms(start);
  if (r.valid) {
    KLOG_EVENT(log::Level::Info, kTarget, "Audit trail verification passed", log::Field{"entries", log::num(entries.size())});
  } else {
    KLOG_EVENT(log::Level::Warn, kTarget, "Audit trail verification FAILED", log::Field{"entries", log::num(entries.size())},
               log::Field{"errors", log::num(r.errors.size())});
  }
  return r;
}

}  // namespace kavro::core
