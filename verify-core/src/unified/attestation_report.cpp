// The attestation report text. Its marks and indentation are read by people and by support
// tooling that greps for them, so they are kept exactly as written here.
#include "kavro/core/unified/attestation_report.hpp"

#include <fmt/format.h>

#include <cstddef>

#include "kavro/common/log.hpp"

namespace kavro::core {
namespace {

std::string_view ok_mark(bool ok) { return ok ? "✓ OK" : "✗ FAIL"; }
std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The debug form of a list of texts: ["a", "b"].
std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Each item goes through log::debug_quote before it is joined.
    out += log::debug_quote(items[i]);
  }
  return out + "]";
}

void source_line(std::string& out, std::string_view label, bool valid, bool reachable,
                 const std::optional<std::string>& error) {
  out += fmt::format("  {} {} (reachable={})\n", label, ok_mark(valid), bool_text(reachable));
  if (error) out += fmt::format("    └─ Error: {}\n", *error);
}

}  // namespace

// Counts UTF-8 characters, not bytes. After each lead byte it skips the continuation bytes
// (10xxxxxx), so a multi-byte character is never split: "é" (C3 A9) with count 1 returns both
// bytes, and count 0 returns "".
std::string_view first_chars(std::string_view text, std::size_t count) noexcept {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

void append_source_report(std::string& out, const SourceCheckResult& s) {
  out += "=== SOURCE VALIDATION ===\n";
  source_line(out, "DNS US:", s.dns_us_valid, s.dns_us_reachable, s.dns_us_error);
  source_line(out, "DNS EU:", s.dns_eu_valid, s.dns_eu_reachable, s.dns_eu_error);
  source_line(out, "HTTPS: ", s.https_valid, s.https_reachable, s.https_error);
  out += fmt::format("  Status: {}\n\n", s.validation_status);
}

void append_file_report(std::string& out, const FileStepOutcome& outcome, bool skip_file_integrity) {
  out += "=== FILE INTEGRITY ===\n";
  // An absent outer outcome means the step never ran, and the skip flag chooses which reason is
  // shown.
  if (!outcome) {
    out += skip_file_integrity ? "  SKIP (disabled)\n\n" : "  SKIP (no version/root provided)\n\n";
    return;
  }
  // Here the step ran but failed, so only its error is printed.
  if (!*outcome) {
    out += fmt::format("  ERROR: {}\n\n", outcome->error().to_string());
    return;
  }
  const IntegrityCheckResult& r = **outcome;
  out += fmt::format("  Registry: {} (manifest v{})\n", r.registry_reachable ? "reachable" : "UNREACHABLE",
                     r.manifest_version.value_or("unknown"));
  if (r.full) {
    const FileCheckSummary& f = *r.full;
    out += fmt::format("  Full check: {} ({}/{} files passed)\n", ok_mark(f.valid), f.files_passed, f.total_files);
    out += fmt::format("    └─ Checked: {}, Passed: {}, Failed: {}, Missing: {}, Unexpected: {}\n", f.files_checked,
                       f.files_passed, f.files_failed, f.files_missing, f.files_unexpected);
    // When nothing was checked although the manifest lists files, the report adds the manifest
    // hash mismatch warning lines.
    if (f.files_checked == 0 && f.total_files > 0) {
      out += "    └─ ⚠️  MANIFEST HASH MISMATCH - no files were checked!\n";
      out += "    └─ This means: computed hash of file hashes ≠ stored manifest_hash\n";
      out += "    └─ Likely cause: registry computes manifest_hash differently\n";
    }
    if (!f.failure_reason.empty()) out += fmt::format("    └─ Failure reason: {}\n", f.failure_reason);
    if (f.partial_check) {
      out += fmt::format("    └─ Partial mode: {}/{} files found on disk\n", f.files_found, f.total_files);
    }
    if (!f.unexpected_files.empty()) {
      out += fmt::format("    └─ Unexpected files ({}):\n", f.unexpected_files.size());
      // Only the first 20 names are printed; with 23 unexpected files, 20 lines follow and then
      // "... and 3 more".
      constexpr std::size_t kShown = 20;
      for (std::size_t i = 0; i < f.unexpected_files.size() && i < kShown; ++i) {
        out += fmt::format("       • {}\n", f.unexpected_files[i]);
      }
      if (f.unexpected_files.size() > kShown) {
        out += fmt::format("       ... and {} more (see unexpected_files in JSON response)\n",
                           f.unexpected_files.size() - kShown);
      }
    }
  }
  if (r.spot) {
    // Unlike the full check, the spot line's denominator is files_checked, not total_files.
    out += fmt::format("  Spot check: {} ({}/{} files passed)\n", ok_mark(r.spot->valid), r.spot->files_passed,
                       r.spot->files_checked);
  }
  out += "\n";
}

void append_python_report(std::string& out, const PythonStep& step, const BuildRecord* record,
                          const FullAttestationRequest& request) {
  out += "=== PYTHON INTEGRITY ===\n";
  if (!step.choice.chosen || !step.check) {
    out += fmt::format("  SKIP ({})\n\n", step.choice.skip_reason);
    return;
  }
  const PythonModuleHashes& h = step.choice.chosen->hashes;
  const PythonCheck& check = *step.check;
  const PythonIntegrityResult& r = check.result;
  out += fmt::format("  Hashes source: {}\n", step.choice.chosen->source);
  out += fmt::format("  Modules provided: {} (total_hash: {}...)\n", h.module_count, first_chars(h.total_hash, 16));
  // Three cases: a fetched record shows its file count, a requested version with no record shows a
  // failed fetch, and no version shows that none was given.
  if (record) {
    out += fmt::format("  Registry manifest: {} files (v{})\n", record->file_manifest_json.files().size(),
                       record->version);
  } else if (request.agent_version) {
    out += "  Registry manifest: ✗ fetch failed (parallel)\n";
  } else {
    out += "  Registry manifest: ○ no agent_version provided\n";
  }
  if (request.expected_python_hash) {
    out += fmt::format("  Total hash: {} (expected: {}...)\n", r.total_hash_valid ? "✓ MATCH" : "✗ MISMATCH",
                       first_chars(*request.expected_python_hash, 16));
  } else {
    out += "  Total hash: ○ not verified (no expected_python_hash)\n";
  }
  // Per-module results are printed only when a build record exists to compare against.
  if (record) {
    out += "  Per-module verification:\n";
    out += fmt::format("    Agent paths (sample): {}\n", text_list(check.agent_path_sample));
    out += fmt::format("    Manifest paths (sample): {}\n", text_list(check.manifest_path_sample));
    for (const PythonModuleFinding& f : check.findings) {
      if (f.in_manifest) {
        out += fmt::format("    ✗ {}: MISMATCH\n", f.path);
        out += fmt::format("      got:      {}...\n", first_chars(f.digest, 32));
        out += fmt::format("      expected: {}... (manifest: {})\n", first_chars(f.manifest_digest, 32),
                           f.manifest_path);
      } else {
        out += fmt::format("    ? {}: not in manifest (unexpected)\n", f.path);
      }
    }
    const std::size_t missing = r.missing_modules.size();
    // Missing modules are listed only for 1 to 10 of them: 8 missing gives five names and "... and
    // 3 more", while 11 or more print no list here, only the summary counts.
    if (missing >= 1 && missing <= 10) {
      out += fmt::format("    ⚠ {} Python modules in manifest but not provided by agent\n", missing);
      for (std::size_t i = 0; i < missing && i < 5; ++i) out += fmt::format("      └─ {}\n", r.missing_modules[i]);
      if (missing >= 6) out += fmt::format("      └─ ... and {} more\n", missing - 5);
    }
    out += fmt::format("    Summary: {}/{} passed, {} failed, {} unexpected\n", r.modules_passed, r.modules_checked,
                       r.modules_failed, r.unexpected_modules.size());
  } else {
    out += "  Per-module: ○ skipped (no manifest to compare)\n";
  }
  // An empty agent version prints as "unknown".
  out += fmt::format("  Agent version: {}\n", h.agent_version.empty() ? std::string_view("unknown")
                                                                      : std::string_view(h.agent_version));
  // A computed_at of zero is taken as unset and omitted.
  if (h.computed_at >= 1) out += fmt::format("  Computed at: {} (Unix)\n", h.computed_at);
  out += "\n";
}

void append_module_report(std::string& out, const ModuleStepOutcome* outcome) {
  // A null outcome means no agent_version was given, and that case uses a shorter header than a
  // run step.
  if (!outcome) {
    out += "=== MODULE INTEGRITY ===\n  SKIP (no agent_version)\n\n";
    return;
  }
  out += "=== MODULE INTEGRITY (Unified) ===\n";
  if (!*outcome) {
    out += fmt::format("  ✗ Error: {}\n\n", outcome->error().to_string());
    return;
  }
  const ModuleIntegrityResult& r = **outcome;
  out += fmt::format("  Manifest: {} files (v{})\n", r.manifest_file_count, r.manifest_version.value_or("unknown"));
  out += fmt::format("  Cross-validated: {} (disk == agent == registry)\n", r.cross_validated.size());
  out += fmt::format("  Filesystem verified: {} (disk == registry)\n", r.filesystem_verified.size());
  out += fmt::format("  Agent verified: {} (agent == registry)\n", r.agent_verified.size());
  if (!r.disk_agent_mismatch.empty()) {
    out += fmt::format("  ⚠️  Disk/Agent mismatch: {} (tampering?)\n", r.disk_agent_mismatch.size());
    std::size_t shown = 0;
    for (const auto& [path, m] : r.disk_agent_mismatch) {
      // The post-increment breaks on the sixth pair, so at most five mismatches are shown, in the
      // map's iteration order.
      if (shown++ == 5) break;
      out += fmt::format("    └─ {}: disk={}... agent={}... registry_match={}\n", path, first_chars(m.disk_hash, 16),
                         first_chars(m.agent_hash, 16), m.registry_match);
    }
  }
  if (!r.registry_mismatch.empty()) {
    out += fmt::format("  ✗ Registry mismatch: {}\n", r.registry_mismatch.size());
    std::size_t shown = 0;
    for (const auto& [path, m] : r.registry_mismatch) {
      if (shown++ == 5) break;
      out += fmt::format("    └─ {}: source={}\n", path, m.source);
    }
  }
  if (!r.missing.empty()) out += fmt::format("  ✗ Missing: {} files\n", r.missing.size());
  out += fmt::format("  Summary: {}/{} verified, {} failed\n\n", r.summary.verified,
                     r.summary.total_manifest - r.summary.excluded, r.summary.failed);
}

void append_audit_report(std::string& out, const FullAttestationRequest& request, const AuditVerificationResult* r) {
  out += "=== AUDIT TRAIL ===\n";
  // skip_audit is tested before r, so a disabled audit reports SKIP even when a result exists.
  if (request.skip_audit) {
    out += "  SKIP (disabled)\n\n";
    return;
  }
  if (!r) {
    out += "  SKIP (no entries provided)\n\n";
    return;
  }
  out += fmt::format("  Status: {} ({} entries)\n", ok_mark(r->valid), r->total_entries);
  out += fmt::format("  Hash chain: {}\n", r->hash_chain_valid ? "✓ valid" : "✗ BROKEN");
  out += fmt::format("  Genesis: {}\n", r->genesis_valid ? "✓ valid" : "✗ INVALID");
  if (r->portal_key_used) out += "  Vodoro key: ✓ used for signing\n";
  if (r->first_tampered_sequence) {
    out += fmt::format("  ⚠️  First tampered sequence: {}\n", *r->first_tampered_sequence);
  }
  for (const std::string& e : r->errors) out += fmt::format("    └─ Error: {}\n", e);
  out += "\n";
}

void append_registry_key_report(std::string& out, const FullAttestationRequest& request, std::string_view status) {
  out += "=== REGISTRY KEY ===\n";
  if (!request.key_fingerprint) {
    out += "  Status: not_checked (no fingerprint provided)\n\n";
    return;
  }
  constexpr std::string_view kErrorPrefix = "error:";
  // Statuses not matched below, such as "pending" or "unknown:..." ones, keep this mark.
  std::string_view mark = "? UNKNOWN";
  if (status == "active") {
    mark = "✓ ACTIVE";
  } else if (status == "not_found") {
    mark = "✗ NOT_FOUND";
  } else if (status == "rotated") {
    mark = "⚠️  ROTATED";
  } else if (status == "revoked") {
    mark = "✗ REVOKED";
  } else if (status.starts_with(kErrorPrefix)) {
    mark = "✗ ERROR";
  }
  out += fmt::format("  Status: {}\n", mark);
  // For error statuses, the detail after "error:" goes on its own line below the mark.
  if (status.starts_with(kErrorPrefix)) out += fmt::format("    └─ {}\n", status.substr(kErrorPrefix.size()));
  out += "\n";
}

void append_closing_lines(std::string& out, std::uint32_t checks_passed, std::uint32_t checks_total,
                          std::uint8_t level, std::uint64_t elapsed_ms) {
  out += fmt::format("\nSummary: {}/{} checks passed, level={}/5\n", checks_passed, checks_total, unsigned{level});
  out += fmt::format("Time: {}ms\n", elapsed_ms);
}

}  // namespace kavro::core
