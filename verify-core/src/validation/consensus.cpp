/*
 * Decides which steward key the DNS and HTTPS sources agree on, under two policies.
 * compute_consensus treats the dns_us, dns_eu and https sources alike, groups them by agreement
 * and lets the largest group decide. compute_https_authoritative_consensus lets the primary and
 * additional HTTPS endpoints decide and uses the DNS sources as a cross-check. Both fill the DNS
 * reachability fields the same way and judge agreement with keys_agree, which compares the Ed25519
 * key and PQC fingerprint bytes in constant time and accepts revisions at most one apart.
 */
#include "kavro/core/validation/consensus.hpp"

#include <fmt/format.h>

#include "kavro/common/log.hpp"

namespace kavro::core {

namespace {

constexpr std::string_view kTarget = "kavro_verify_core::validation";

// Keeps the compiler from turning the folded comparison into an early exit.
inline std::uint8_t barrier(std::uint8_t v) {
  // The empty asm marks v as read and rewritten, so the compiler cannot know its value or fold the
  // loop.
  __asm__ volatile("" : "+r"(v));
  return v;
}

// Pairs a source's label with a pointer into the SourceKeys being judged, valid only while that
// object lives.
struct Named {
  const char* name;
  const SourceKey* key;
};

// A present key means no error even if a message was given; an absent key with no message reads
// "Not reachable".
std::optional<std::string> error_text(const std::optional<SourceKey>& key, const std::optional<std::string>& given) {
  if (key) return std::nullopt;
  return given ? *given : std::string("Not reachable");
}

void fill_dns_fields(ValidationResult& r, const SourceKeys& s) {
  r.dns_us_reachable = s.dns_us.has_value();
  r.dns_us_error = error_text(s.dns_us, s.dns_us_error);
  r.dns_eu_reachable = s.dns_eu.has_value();
  r.dns_eu_error = error_text(s.dns_eu, s.dns_eu_error);
}

}  // namespace

bool constant_time_bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the contents are compared in constant time; differing lengths return at once, and two
  // empty spans are equal.
  if (a.size() != b.size()) return false;
  std::uint8_t all_equal = 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint8_t diff = barrier(static_cast<std::uint8_t>(a[i] ^ b[i]));
    // 1 when the bytes are equal, 0 otherwise, without a branch.
    const auto equal = static_cast<std::uint8_t>(((static_cast<unsigned>(diff) - 1U) >> 8) & 1U);
    all_equal = barrier(static_cast<std::uint8_t>(all_equal & equal));
  }
  return all_equal == 1;
}

bool keys_agree(const SourceKey& a, const SourceKey& b) {
  // Both comparisons run whatever the first one found.
  const bool ed = constant_time_bytes_equal(a.ed25519_key, b.ed25519_key);
  const bool pqc = constant_time_bytes_equal(a.pqc_fingerprint, b.pqc_fingerprint);
  // Absolute difference without unsigned underflow: revisions 6 and 5 agree, 7 and 5 do not.
  const std::uint64_t gap = a.revision > b.revision ? a.revision - b.revision : b.revision - a.revision;
  // Bitwise & on the bools combines all three results without short-circuit branches.
  return ed & pqc & (gap <= 1);
}

ValidationResult compute_consensus(const SourceKeys& s) {
  log::Span span("compute_consensus", {});
  ValidationResult r;
  fill_dns_fields(r, s);
  r.https_reachable = s.https.has_value();
  r.https_error = error_text(s.https, s.https_error);

  std::vector<Named> available;
  if (s.dns_us) available.push_back({"dns_us", &*s.dns_us});
  if (s.dns_eu) available.push_back({"dns_eu", &*s.dns_eu});
  if (s.https) available.push_back({"https", &*s.https});
  const std::size_t n = available.size();
  KLOG_DEBUG(kTarget, "Available sources: {}/3", n);

  if (n == 0) {
    KLOG_WARN(kTarget, "No verification sources reachable");
    r.status = ValidationStatus::NoSourcesReachable;
    return r;
  }
  // A single source gives ValidationError yet still reports its key as the consensus key.
  if (n == 1) {
    KLOG_WARN(kTarget, "Only one source available - insufficient for consensus");
    r.status = ValidationStatus::ValidationError;
    r.consensus_key = *available[0].key;
    return r;
  }

  // Each source is compared with the first member of each group only; agreement is not
  // transitive on purpose (revisions 5, 6, 7 do not chain into one group).
  std::vector<std::vector<std::size_t>> groups;
  // First fit in source order dns_us, dns_eu, https: each source joins the first group whose
  // opening member it agrees with, or opens a new one.
  for (std::size_t i = 0; i < n; ++i) {
    bool placed = false;
    for (auto& g : groups) {
      if (keys_agree(*available[g.front()].key, *available[i].key)) {
        g.push_back(i);
        placed = true;
        break;
      }
    }
    if (!placed) groups.push_back({i});
  }
  // Largest group; among equals the one opened later.
  std::size_t best = 0;
  // With >=, ties go to the later group: two disagreeing sources form groups of one and the second
  // is best, though a is then 1 and no key is reported.
  for (std::size_t g = 1; g < groups.size(); ++g)
    if (groups[g].size() >= groups[best].size()) best = g;
  const std::size_t a = groups[best].size();
  const SourceKey& c = *available[groups[best].front()].key;
  KLOG_EVENT(log::Level::Debug, kTarget, "Consensus analysis", log::Field{"agreement_count", log::num(a)},
             log::Field{"total_sources", log::num(n)});

  // With three sources, three agreeing is full and two partial; with two, both agreeing is
  // partial; a largest group of one is disagreement and leaves no consensus key.
  if (a == n && n == 3) {
    KLOG_DEBUG(kTarget, "All 3 sources agree - full consensus");
    r.status = ValidationStatus::AllSourcesAgree;
    r.consensus_key = c;
  } else if (a == n) {
    KLOG_WARN(kTarget, "Only 2 sources available but they agree - partial consensus");
    r.status = ValidationStatus::PartialAgreement;
    r.consensus_key = c;
  } else if (a <= 1) {
    KLOG_ERROR(kTarget, "SECURITY ALERT: Sources actively disagree! Possible attack detected.");
    r.status = ValidationStatus::SourcesDisagree;
  } else {
    KLOG_WARN(kTarget, "Partial agreement: {} of {} sources agree", a, n);
    // Each source outside the consensus group is logged by name.
    for (const Named& source : available) {
      if (!keys_agree(c, *source.key)) {
        KLOG_EVENT(log::Level::Error, kTarget, "Source disagrees with consensus - possible attack or configuration error",
                   log::Field{"source", log::str(source.name)});
      }
    }
    r.status = ValidationStatus::PartialAgreement;
    r.consensus_key = c;
  }
  return r;
}

ValidationResult compute_https_authoritative_consensus(const SourceKeys& s) {
  log::Span span("compute_https_authoritative_consensus", {});
  ValidationResult r;
  fill_dns_fields(r, s);

  // Primary HTTPS first, then each additional endpoint that answered; the first present key is the
  // reference.
  std::vector<const SourceKey*> https_keys;
  if (s.https) https_keys.push_back(&*s.https);
  for (const auto& extra : s.additional)
    if (extra) https_keys.push_back(&*extra);
  std::vector<const SourceKey*> dns_keys;
  if (s.dns_us) dns_keys.push_back(&*s.dns_us);
  if (s.dns_eu) dns_keys.push_back(&*s.dns_eu);
  const std::size_t h = https_keys.size();
  const std::size_t d = dns_keys.size();

  if (h == 0) {
    KLOG_WARN(kTarget, "HTTPS unreachable \u2014 falling back to DNS-only consensus (degraded)");
    r.https_reachable = false;
    r.https_error = s.https_error ? *s.https_error : std::string("Not reachable");
    if (d == 0) {
      r.status = ValidationStatus::NoSourcesReachable;
    } else if (d == 1) {
      r.status = ValidationStatus::ValidationError;
      r.consensus_key = *dns_keys[0];
      r.authoritative_source = "DNS-fallback";
    } else if (keys_agree(*dns_keys[0], *dns_keys[1])) {
      r.status = ValidationStatus::PartialAgreement;
      r.consensus_key = *dns_keys[0];
      r.authoritative_source = "DNS-fallback";
    } else {
      KLOG_ERROR(kTarget, "DNS sources disagree and HTTPS unreachable \u2014 cannot establish trusted consensus");
      r.status = ValidationStatus::SourcesDisagree;
    }
    return r;
  }

  // An answering additional endpoint makes the HTTPS side reachable even when the primary failed.
  r.https_reachable = true;
  r.https_error.reset();
  const SourceKey& p = *https_keys.front();
  // Every endpoint is compared with the first only; one that disagrees yields SourcesDisagree with
  // no key.
  for (const SourceKey* k : https_keys) {
    if (!keys_agree(p, *k)) {
      KLOG_ERROR(kTarget, "SECURITY ALERT: Multiple HTTPS endpoints disagree! Possible attack on HTTPS infrastructure.");
      r.status = ValidationStatus::SourcesDisagree;
      return r;
    }
  }
  r.authoritative_source = "HTTPS";
  r.consensus_key = p;

  if (d == 0) {
    KLOG_WARN(kTarget, "HTTPS authoritative, DNS sources unavailable");
    // Two or more agreeing HTTPS endpoints count as full agreement even with no DNS.
    r.status = h >= 2 ? ValidationStatus::AllSourcesAgree : ValidationStatus::PartialAgreement;
    return r;
  }
  // A DNS disagreement only lowers the status to PartialAgreement; the HTTPS key stays the
  // consensus.
  for (const SourceKey* k : dns_keys) {
    if (!keys_agree(p, *k)) {
      KLOG_WARN(kTarget,
                "DNS advisory cross-check failed: DNS disagrees with HTTPS. Trusting HTTPS as authoritative source.");
      r.status = ValidationStatus::PartialAgreement;
      return r;
    }
  }
  KLOG_EVENT(log::Level::Debug, kTarget, "All sources agree (HTTPS authoritative)", log::Field{"https_count", log::num(h)},
             log::Field{"dns_count", log::num(d)});
  // One HTTPS and two DNS make 3 and full agreement; one HTTPS and one DNS stay partial.
  r.status = h + d >= 3 ? ValidationStatus::AllSourcesAgree : ValidationStatus::PartialAgreement;
  return r;
}

}  // namespace kavro::core
