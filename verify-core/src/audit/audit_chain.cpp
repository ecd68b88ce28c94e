#include "kavro/core/audit/audit_chain.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kavro/common/forced_unwind.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/log.hpp"
#include "kavro/common/process_state.hpp"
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

// What the signature check of one entry found. Worked out apart from the logging, so that
// entries can be checked on several threads while the lines still come in entry order.
enum class SignatureCheck : std::uint8_t { NoKeyId, UnusableKey, UndecodableHex, WrongLength, Verified, Failed };

struct EntryCheck {
  bool hash_matches = false;
  SignatureCheck signature = SignatureCheck::Verified;  // only for entries with a signature
  std::size_t sig_len = 0;                              // for WrongLength
};

// The key identifier checked last on this thread. A trail is usually signed by one key, so
// its decoding and curve-point test are done once rather than for every entry.
struct KeyCache {
  std::string id;
  std::optional<std::vector<std::uint8_t>> key;  // absent when the key is not usable
  bool filled = false;

  const std::optional<std::vector<std::uint8_t>>& usable_key(const std::string& key_id) {
    if (!filled || id != key_id) {
      auto decoded = from_hex(key_id);
      const bool usable = decoded && decoded->size() == crypto::kEd25519PublicKeyBytes &&
                          crypto::ed25519_point_decompresses(*decoded);
      if (!usable) decoded.reset();
      id = key_id;
      key = std::move(decoded);
      filled = true;
    }
    return key;
  }
};

SignatureCheck check_signature(const AuditEntry& e, KeyCache& keys, std::size_t& sig_len) {
  if (!e.signing_key_id) return SignatureCheck::NoKeyId;
  const auto& key = keys.usable_key(*e.signing_key_id);
  const auto sig = from_hex(e.signature);
  const auto hash = from_hex(e.entry_hash);
  if (!key) return SignatureCheck::UnusableKey;
  if (!sig || !hash) return SignatureCheck::UndecodableHex;
  if (sig->size() != crypto::kEd25519SignatureBytes) {
    sig_len = sig->size();
    return SignatureCheck::WrongLength;
  }
  // The signature covers the bytes the stored hash encodes, whatever their number and case.
  const auto verified = crypto::ed25519_verify(*key, *hash, *sig);
  return verified.ok() && *verified ? SignatureCheck::Verified : SignatureCheck::Failed;
}

EntryCheck check_entry(const AuditEntry& e, KeyCache& keys) {
  EntryCheck c;
  c.hash_matches = audit_entry_hash(e) == e.entry_hash;
  if (!e.signature.empty()) c.signature = check_signature(e, keys, c.sig_len);
  return c;
}

// Only a failed Ed25519 equation counts against the trail. Entries whose key or encodings
// cannot be used at all are noted at DEBUG and otherwise left alone.
bool report_signature(const AuditEntry& e, const EntryCheck& c) {
  const auto seq = log::num(e.sequence_number);
  switch (c.signature) {
    case SignatureCheck::NoKeyId:
      KLOG_EVENT(log::Level::Debug, kTarget, "Signature present but no signing_key_id for verification",
                 log::Field{"sequence", seq});
      return false;
    case SignatureCheck::UnusableKey:
      KLOG_EVENT(log::Level::Debug, kTarget, "Could not parse signing key for verification",
                 log::Field{"sequence", seq});
      return false;
    case SignatureCheck::UndecodableHex:
      KLOG_EVENT(log::Level::Debug, kTarget, "Could not decode signature or hash from hex",
                 log::Field{"sequence", seq});
      return false;
    case SignatureCheck::WrongLength:
      KLOG_EVENT(log::Level::Debug, kTarget, "Invalid signature length (expected 64 bytes)",
                 log::Field{"sequence", seq}, log::Field{"sig_len", log::num(c.sig_len)});
      return false;
    case SignatureCheck::Verified:
      KLOG_EVENT(log::Level::Debug, kTarget, "Signature verified successfully", log::Field{"sequence", seq});
      return false;
    case SignatureCheck::Failed:
      break;
  }
  KLOG_EVENT(log::Level::Warn, kTarget, "Signature verification failed", log::Field{"sequence", seq});
  return true;
}

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Hashes and signature checks are independent per entry and make up nearly all the work, so
// they are spread over the cores; the chain walk and every log line stay on the caller's
// thread, in entry order. Small trails are checked on the caller's thread alone, where
// starting threads would cost more than it saves.
std::vector<EntryCheck> check_entries(std::span<const AuditEntry> entries, unsigned workers) {
  std::vector<EntryCheck> checks(entries.size());
  constexpr std::size_t kBlock = 32;
  constexpr std::size_t kSignedCost = 100;           // an Ed25519 verification, in entry hashes
  constexpr std::size_t kParallelFromCost = 4096;    // about a millisecond of work
  std::size_t cost = 0;
  for (const auto& e : entries) cost += e.signature.empty() ? 1 : kSignedCost;
  if (workers == 0) workers = available_cores();
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, (entries.size() + kBlock - 1) / kBlock));
  if (workers <= 1 || cost < kParallelFromCost) {
    KeyCache keys;
    for (std::size_t i = 0; i < entries.size(); ++i) checks[i] = check_entry(entries[i], keys);
    return checks;
  }

  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      KeyCache keys;
      for (;;) {
        const std::size_t begin = next.fetch_add(kBlock);
        if (begin >= entries.size()) return;
        const std::size_t end = std::min(begin + kBlock, entries.size());
        for (std::size_t i = begin; i < end; ++i) checks[i] = check_entry(entries[i], keys);
      }
    } catch (...) {
      next.store(entries.size());  // the others stop at their next block
      // A cancelled thread (see forced_unwind.hpp) leaves its block unchecked: the check as a
      // whole fails rather than report those entries as checked, and the unwinding goes on.
      const bool cancelled = forced_unwind_in_flight();
      {
        std::lock_guard lock(failure_mutex);
        if (!failure)
          failure = cancelled ? std::make_exception_ptr(std::runtime_error("a worker thread was cancelled"))
                              : std::current_exception();
      }
      if (cancelled) throw;
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    try {
      for (unsigned w = 1; w < workers; ++w) {
        helpers.emplace_back([&work] {
          use_openssl_on_this_thread();
          work();
        });
      }
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the caller's own share below covers the rest.
    }
    work();
  }  // joins the helpers
  if (failure) std::rethrow_exception(failure);
  return checks;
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
  return verify_entries(entries, portal_key_id, 0);
}

AuditVerificationResult verify_entries(std::span<const AuditEntry> entries,
                                       const std::optional<std::string>& portal_key_id, unsigned workers) {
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

  const std::vector<EntryCheck> checks = check_entries(entries, workers);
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
    if (!checks[i].hash_matches) {
      r.errors.push_back(fmt::format("Hash mismatch at sequence {}: computed='{}', stored='{}'", e.sequence_number,
                                     audit_entry_hash(e), e.entry_hash));
      mark_tampered(e.sequence_number);
      r.hash_chain_valid = false;
    }
    if (!e.signature.empty() && report_signature(e, checks[i])) ++failed_signatures;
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
