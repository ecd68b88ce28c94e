// The attestation report sections, byte for byte, and the small decisions of the local steps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "kavro/core/unified/attestation_report.hpp"
#include "kavro/core/unified/attestation_run.hpp"

namespace kavro::core {
namespace {

// Each case checks that first_chars counts UTF-8 characters, not bytes. For example, "ééééé" cut
// to 3 keeps six bytes. A count larger than the text returns it whole, and that includes the empty
// string.
TEST(AttestationReport, CutsByCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string want;
  } cases[] = {
      {"0123456789abcdef0123", 16, "0123456789abcdef"},
      {"abc", 16, "abc"},
      {"ééééé", 3, "ééé"},           // two bytes each: six bytes kept, not three
      {"a✓b✓c", 4, "a✓b✓"},          // three-byte marks stay whole
      {"", 16, ""},
  };
  // The streamed text names the failing input in the test output, since every case shares this one
  // expectation.
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.count), c.want) << c.text;
}

// Pins the whole source section. A reachable, valid source prints ✓ OK, and an unreachable one
// prints ✗ FAIL with its error on an indented line. A reachable but invalid one, HTTPS here, still
// prints FAIL while showing reachable=true. The status string is echoed as given.
TEST(AttestationReport, SourceSection) {
  SourceCheckResult s;
  s.dns_us_reachable = true;
  s.dns_us_valid = true;
  s.dns_eu_reachable = false;
  s.dns_eu_error = "timed out";
  s.https_reachable = true;
  s.https_valid = false;
  s.validation_status = "PartialAgreement";
  std::string out;
  append_source_report(out, s);
  EXPECT_EQ(out,
            "=== SOURCE VALIDATION ===\n"
            "  DNS US: ✓ OK (reachable=true)\n"
            "  DNS EU: ✗ FAIL (reachable=false)\n"
            "    └─ Error: timed out\n"
            "  HTTPS:  ✗ FAIL (reachable=true)\n"
            "  Status: PartialAgreement\n"
            "\n");
}

// Helper that sets valid only when every counted file passed. Failed, missing and unexpected
// counts keep their defaults, which the expected texts print as 0.
FileCheckSummary summary(std::uint64_t total, std::uint64_t checked, std::uint64_t passed) {
  FileCheckSummary f;
  f.total_files = total;
  f.files_checked = checked;
  f.files_passed = passed;
  f.valid = total == passed;
  return f;
}

// All three outcome-less and error forms are appended into one string, so the expectation also
// pins their order and the blank line ending each section.
TEST(AttestationReport, FileSectionForms) {
  std::string out;
  // With no outcome the boolean picks the SKIP reason: true gives "disabled", false gives "no
  // version/root provided".
  append_file_report(out, std::nullopt, true);
  append_file_report(out, std::nullopt, false);
  append_file_report(out, FileStepOutcome(make_err(VerifyError::https_error("No build record available (pre-fetch failed)"))),
                     false);
  EXPECT_EQ(out,
            "=== FILE INTEGRITY ===\n  SKIP (disabled)\n\n"
            "=== FILE INTEGRITY ===\n  SKIP (no version/root provided)\n\n"
            "=== FILE INTEGRITY ===\n  ERROR: HTTPS error: No build record available (pre-fetch failed)\n\n");

  // A manifest whose hash does not bind its files: nothing checked, the three hint lines.
  IntegrityCheckResult r;
  r.registry_reachable = true;
  // Three files in total with none checked is the case that brings up the three manifest-mismatch
  // hint lines. With 0 of 3 passed, valid is false. The unset manifest_version prints as
  // "vunknown".
  r.full = summary(3, 0, 0);
  r.full->failure_reason = "manifest";
  out.clear();
  append_file_report(out, FileStepOutcome(r), false);
  EXPECT_EQ(out,
            "=== FILE INTEGRITY ===\n"
            "  Registry: reachable (manifest vunknown)\n"
            "  Full check: ✗ FAIL (0/3 files passed)\n"
            "    └─ Checked: 0, Passed: 0, Failed: 0, Missing: 0, Unexpected: 0\n"
            "    └─ ⚠️  MANIFEST HASH MISMATCH - no files were checked!\n"
            "    └─ This means: computed hash of file hashes ≠ stored manifest_hash\n"
            "    └─ Likely cause: registry computes manifest_hash differently\n"
            "    └─ Failure reason: manifest\n"
            "\n");

  // Partial mode, a spot check and 21 unexpected files (20 listed, then the rest counted).
  r = {};
  // The preceding r = {} resets every field, so the earlier failure_reason and counts do not carry
  // into this case.
  r.registry_reachable = true;
  r.manifest_version = "1.0";
  r.full = summary(4, 4, 4);
  // partial_check adds the "Partial mode" line, built from files_found over total_files, here 4/4.
  r.full->partial_check = true;
  r.full->files_found = 4;
  // Formatted, not concatenated: GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside
  // std::string's insert for "x" + std::to_string(i), which cannot happen.
  for (int i = 0; i < 21; ++i) r.full->unexpected_files.push_back(fmt::format("x{}.py", i));
  // files_unexpected is set apart from the list, and the "(21)" in the header matches it.
  r.full->files_unexpected = 21;
  // valid is forced false although 4/4 passed, so the line reads ✗ FAIL with 4/4 beside it.
  r.full->valid = false;
  r.full->failure_reason = "unexpected";
  // A passing spot check prints one ✓ OK line with no detail lines beneath it.
  r.spot = summary(2, 2, 2);
  out.clear();
  append_file_report(out, FileStepOutcome(r), false);
  std::string want =
      "=== FILE INTEGRITY ===\n"
      "  Registry: reachable (manifest v1.0)\n"
      "  Full check: ✗ FAIL (4/4 files passed)\n"
      "    └─ Checked: 4, Passed: 4, Failed: 0, Missing: 0, Unexpected: 21\n"
      "    └─ Failure reason: unexpected\n"
      "    └─ Partial mode: 4/4 files found on disk\n"
      "    └─ Unexpected files (21):\n";
  // Only the first 20 unexpected names are listed, one per line. The remaining 21 - 20 = 1 goes on
  // the "... and 1 more" line.
  for (int i = 0; i < 20; ++i) want += "       • x" + std::to_string(i) + ".py\n";
  want += "       ... and 1 more (see unexpected_files in JSON response)\n";
  want += "  Spot check: ✓ OK (2/2 files passed)\n\n";
  EXPECT_EQ(out, want);

  // Exactly 20: no "more" line.
  r.full->unexpected_files.pop_back();
  // After pop_back the list holds exactly 20 names, so no remainder line appears. This holds even
  // though files_unexpected still reads 21, which shows the remainder depends on the list length.
  out.clear();
  append_file_report(out, FileStepOutcome(r), false);
  EXPECT_EQ(out.find("... and"), std::string::npos);
}

// A step whose choice carries only a skip_reason prints a single SKIP line with that reason, here
// with a null record.
TEST(AttestationReport, PythonSectionForms) {
  FullAttestationRequest rq;
  PythonStep skipped;
  skipped.choice.skip_reason = "no python_hashes and no agent_root";
  std::string out;
  append_python_report(out, skipped, nullptr, rq);
  EXPECT_EQ(out, "=== PYTHON INTEGRITY ===\n  SKIP (no python_hashes and no agent_root)\n\n");

  // Checked against a record: one mismatch (with "sha256:" removed from the expected digest),
  // one unexpected module, seven missing ones.
  PythonStep step;
  PythonModuleHashes h;
  // Nineteen two-byte characters. The header shows the first 16 followed by "...", so this cut is
  // also by characters.
  h.total_hash = "ééééééééééééééééééé";  // cut at 16 characters
  h.module_count = 2;
  // An empty agent_version prints as "unknown" on the last line of the section.
  h.agent_version = "";
  // A nonzero computed_at adds the "Computed at: ... (Unix)" line. Later it is set to 0, and the
  // expected text then goes straight from the agent version to the blank line.
  h.computed_at = 1700000000;
  step.choice.chosen = ChosenPythonHashes{h, "agent-supplied"};
  PythonCheck check;
  check.sampled = true;
  check.agent_path_sample = {"a.py", "z.py"};
  check.manifest_path_sample = {"pkg/a.py"};
  const std::string got(64, 'a');
  const std::string want_digest(64, 'b');
  // a.py has a manifest path and prints as MISMATCH, with both digests cut to 32 characters. z.py
  // has no manifest path and prints as unexpected.
  check.findings = {{"a.py", true, got, want_digest, "pkg/a.py"}, {"z.py", false, "c", "", ""}};
  check.result.modules_checked = 2;
  check.result.modules_failed = 1;
  check.result.unexpected_modules = {"z.py"};
  // Seven missing names: the first five are listed and the other 7 - 5 = 2 are counted on "... and
  // 2 more".
  for (int i = 0; i < 7; ++i) check.result.missing_modules.push_back("m" + std::to_string(i) + ".py");
  check.result.total_hash_valid = false;
  step.check = check;
  // The 20-character expected hash is shown cut to 16 characters. Because total_hash_valid is
  // false, it prints as ✗ MISMATCH.
  rq.expected_python_hash = "0123456789abcdef0123";
  BuildRecord record;
  record.version = "1.0";
  // The manifest entry keeps its "sha256:" prefix, but the printed expected digest is the bare run
  // of 'b's. The registry line counts this one entry and shows the record version.
  record.file_manifest_json.form = FlatFileManifest{{{"pkg/a.py", "sha256:" + want_digest}}};
  out.clear();
  append_python_report(out, step, &record, rq);
  // The summary traces as: 2 checked, 1 failed, 1 unexpected, so 2 - 1 - 1 = 0 passed.
  EXPECT_EQ(out,
            "=== PYTHON INTEGRITY ===\n"
            "  Hashes source: agent-supplied\n"
            "  Modules provided: 2 (total_hash: éééééééééééééééé...)\n"
            "  Registry manifest: 1 files (v1.0)\n"
            "  Total hash: ✗ MISMATCH (expected: 0123456789abcdef...)\n"
            "  Per-module verification:\n"
            "    Agent paths (sample): [\"a.py\", \"z.py\"]\n"
            "    Manifest paths (sample): [\"pkg/a.py\"]\n"
            "    ✗ a.py: MISMATCH\n"
            "      got:      " + std::string(32, 'a') + "...\n"
            "      expected: " + std::string(32, 'b') + "... (manifest: pkg/a.py)\n"
            "    ? z.py: not in manifest (unexpected)\n"
            "    ⚠ 7 Python modules in manifest but not provided by agent\n"
            "      └─ m0.py\n      └─ m1.py\n      └─ m2.py\n      └─ m3.py\n      └─ m4.py\n"
            "      └─ ... and 2 more\n"
            "    Summary: 0/2 passed, 1 failed, 1 unexpected\n"
            "  Agent version: unknown\n"
            "  Computed at: 1700000000 (Unix)\n"
            "\n");

  // Eleven missing modules: none of the missing lines; without a record the short forms.
  for (int i = 7; i < 11; ++i) step.check->result.missing_modules.push_back("m" + std::to_string(i) + ".py");
  // The missing block appears with seven names but is absent with eleven.
  out.clear();
  append_python_report(out, step, &record, rq);
  EXPECT_EQ(out.find("not provided by agent"), std::string::npos);

  // Without an expected hash, a record or a request agent_version, each line falls back to its ○
  // short form. The agent version then comes from the chosen hashes.
  rq.expected_python_hash.reset();
  step.choice.chosen->hashes.computed_at = 0;
  step.choice.chosen->hashes.agent_version = "3.7.0";
  out.clear();
  append_python_report(out, step, nullptr, rq);
  EXPECT_NE(out.find("  Registry manifest: ○ no agent_version provided\n"
                     "  Total hash: ○ not verified (no expected_python_hash)\n"
                     "  Per-module: ○ skipped (no manifest to compare)\n"
                     "  Agent version: 3.7.0\n\n"),
            std::string::npos)
      << out;
  // Once the request names an agent_version but no record is passed, the manifest line reports a
  // failed fetch instead of the missing version.
  rq.agent_version = "3.7.0";
  out.clear();
  append_python_report(out, step, nullptr, rq);
  EXPECT_NE(out.find("  Registry manifest: ✗ fetch failed (parallel)\n"), std::string::npos);
}

// A null outcome prints SKIP, while an error outcome gets the "(Unified)" heading and the error
// text behind ✗.
TEST(AttestationReport, ModuleSectionForms) {
  std::string out;
  append_module_report(out, nullptr);
  ModuleStepOutcome failed = make_err(VerifyError::https_error("No build record available (pre-fetch failed)"));
  append_module_report(out, &failed);
  EXPECT_EQ(out,
            "=== MODULE INTEGRITY ===\n  SKIP (no agent_version)\n\n"
            "=== MODULE INTEGRITY (Unified) ===\n"
            "  ✗ Error: HTTPS error: No build record available (pre-fetch failed)\n\n");

  ModuleIntegrityResult r;
  r.manifest_file_count = 9;
  r.cross_validated = {"a"};
  r.filesystem_verified = {"a", "b"};
  r.agent_verified = {};
  // Keys are inserted from f down to a, yet the expected text lists a through e. So mismatches
  // print in key order, at most five, while the header counts all six.
  for (char c = 'f'; c >= 'a'; --c) {
    // The 20-character disk and agent digests appear cut to 16 characters with "...". The last
    // field prints as registry_match.
    r.disk_agent_mismatch[std::string(1, c) + ".py"] = {std::string(20, 'd'), std::string(20, 'e'), "r", "disk"};
  }
  // With no agent digest, the registry-mismatch line shows only the source field.
  r.registry_mismatch["q.py"] = {std::string("x"), std::nullopt, "r", "disk"};
  r.missing = {"m.py", "n.py"};
  r.summary.total_manifest = 9;
  // The summary denominator is total_manifest minus excluded: 9 - 1 = 8, hence "2/8 verified".
  r.summary.excluded = 1;
  r.summary.verified = 2;
  r.summary.failed = 7;
  ModuleStepOutcome ok = r;
  out.clear();
  append_module_report(out, &ok);
  std::string want =
      "=== MODULE INTEGRITY (Unified) ===\n"
      "  Manifest: 9 files (vunknown)\n"
      "  Cross-validated: 1 (disk == agent == registry)\n"
      "  Filesystem verified: 2 (disk == registry)\n"
      "  Agent verified: 0 (agent == registry)\n"
      "  ⚠️  Disk/Agent mismatch: 6 (tampering?)\n";
  for (char c = 'a'; c <= 'e'; ++c) {
    want += std::string("    └─ ") + c + ".py: disk=" + std::string(16, 'd') + "... agent=" + std::string(16, 'e') +
            "... registry_match=disk\n";
  }
  want +=
      "  ✗ Registry mismatch: 1\n"
      "    └─ q.py: source=disk\n"
      "  ✗ Missing: 2 files\n"
      "  Summary: 2/8 verified, 7 failed\n\n";
  EXPECT_EQ(out, want);
}

TEST(AttestationReport, AuditKeyAndClosingLines) {
  FullAttestationRequest rq;
  std::string out;
  // With no result, skip_audit false reports "no entries provided", and skip_audit true reports
  // "disabled".
  append_audit_report(out, rq, nullptr);
  rq.skip_audit = true;
  append_audit_report(out, rq, nullptr);
  rq.skip_audit = false;
  AuditVerificationResult a;
  a.total_entries = 5;
  a.genesis_valid = true;
  a.portal_key_used = true;
  // A first_tampered_sequence marks the chain BROKEN and the status FAIL even with a valid
  // genesis. Each error then gets its own line.
  a.first_tampered_sequence = 2;
  a.errors = {"one", "two"};
  append_audit_report(out, rq, &a);
  EXPECT_EQ(out,
            "=== AUDIT TRAIL ===\n  SKIP (no entries provided)\n\n"
            "=== AUDIT TRAIL ===\n  SKIP (disabled)\n\n"
            "=== AUDIT TRAIL ===\n"
            "  Status: ✗ FAIL (5 entries)\n"
            "  Hash chain: ✗ BROKEN\n"
            "  Genesis: ✓ valid\n"
            "  Vodoro key: ✓ used for signing\n"
            "  ⚠️  First tampered sequence: 2\n"
            "    └─ Error: one\n"
            "    └─ Error: two\n\n");

  out.clear();
  // Without key_fingerprint the status argument plays no part, and the section reports
  // not_checked.
  append_registry_key_report(out, rq, "active");
  EXPECT_EQ(out, "=== REGISTRY KEY ===\n  Status: not_checked (no fingerprint provided)\n\n");
  rq.key_fingerprint = "ab";
  // An "error:" status prints ERROR with the rest on a detail line. Both "unknown:" forms and a
  // plain "not_checked" print ? UNKNOWN.
  const std::pair<const char*, const char*> marks[] = {
      {"active", "  Status: ✓ ACTIVE\n"},
      {"not_found", "  Status: ✗ NOT_FOUND\n"},
      {"rotated", "  Status: ⚠️  ROTATED\n"},
      {"revoked", "  Status: ✗ REVOKED\n"},
      {"error:HTTPS error: down", "  Status: ✗ ERROR\n    └─ HTTPS error: down\n"},
      {"unknown:KEY_ODD", "  Status: ? UNKNOWN\n"},
      {"not_checked", "  Status: ? UNKNOWN\n"},
  };
  for (const auto& [status, lines] : marks) {
    out.clear();
    append_registry_key_report(out, rq, status);
    EXPECT_EQ(out, std::string("=== REGISTRY KEY ===\n") + lines + "\n") << status;
  }

  out.clear();
  // Arguments trace as 2 passed of 3 checks, level 0 printed out of 5, and 17 ms elapsed.
  append_closing_lines(out, 2, 3, 0, 17);
  EXPECT_EQ(out, "\nSummary: 2/3 checks passed, level=0/5\nTime: 17ms\n");
}

// The cases fix the order. Not found wins first. Then KEY_REVOKED or code 3 gives revoked,
// KEY_ROTATED or code 2 gives rotated, and KEY_ACTIVE or code 1 gives active. Anything else
// becomes "unknown:" followed by the status text, with case mattering, as key_active shows.
TEST(AttestationSteps, KeyStatusTestsRevokedFirst) {
  struct Case {
    bool found;
    const char* status;
    std::int32_t code;
    const char* want;
  } cases[] = {
      {false, "KEY_REVOKED", 3, "not_found"},
      {true, "KEY_ACTIVE", 1, "active"},
      {true, "KEY_ACTIVE", 0, "active"},
      {true, "", 1, "active"},
      {true, "KEY_ROTATED", 2, "rotated"},
      {true, "KEY_REVOKED", 3, "revoked"},
      // Contradictory answers go the restrictive way.
      {true, "KEY_REVOKED", 1, "revoked"},
      {true, "KEY_ROTATED", 3, "revoked"},
      {true, "KEY_ACTIVE", 3, "revoked"},
      {true, "KEY_ACTIVE", 2, "rotated"},
      {true, "key_active", 0, "unknown:key_active"},
      {true, "PENDING", 7, "unknown:PENDING"},
  };
  for (const auto& c : cases) {
    KeyVerificationResponse r;
    r.found = c.found;
    r.status = c.status;
    r.status_code = c.code;
    EXPECT_EQ(key_status_from_response(r), c.want) << c.status << " " << c.code;
  }
}

// With all three sources reachable and no error texts, agreeing or partially agreeing statuses
// count 3 valid sources, while the other two count 0. Reachability and the status name are copied
// through in every case.
TEST(AttestationSteps, SourcesValidOnlyWhenReachableWithoutErrorAndNotDisagreeing) {
  ValidationResult v;
  v.dns_us_reachable = true;
  v.dns_eu_reachable = true;
  v.https_reachable = true;
  const std::pair<ValidationStatus, unsigned> cases[] = {
      {ValidationStatus::AllSourcesAgree, 3},
      {ValidationStatus::PartialAgreement, 3},
      {ValidationStatus::SourcesDisagree, 0},
      {ValidationStatus::ValidationError, 0},
  };
  for (const auto& [status, want] : cases) {
    v.status = status;
    const SourceCheckResult s = source_check_from_validation(v);
    EXPECT_EQ(s.valid_sources(), want) << to_string(status);
    EXPECT_TRUE(s.dns_us_reachable && s.dns_eu_reachable && s.https_reachable);
    EXPECT_EQ(s.validation_status, to_string(status));
  }
  // Reachable but carrying an error text: neither valid nor counted.
  v.status = ValidationStatus::PartialAgreement;
  // DNS EU stays reachable but now carries an error text, so it is not valid. HTTPS is
  // unreachable, and DNS US, untouched, stays valid. Both error texts are copied through.
  v.dns_eu_error = "odd answer";
  v.https_reachable = false;
  v.https_error = "refused";
  const SourceCheckResult s = source_check_from_validation(v);
  EXPECT_TRUE(s.dns_us_valid);
  EXPECT_FALSE(s.dns_eu_valid);
  EXPECT_FALSE(s.https_valid);
  EXPECT_EQ(s.dns_eu_error, "odd answer");
  EXPECT_EQ(s.https_error, "refused");
}

// Without a fingerprint the check does not apply. Once key_fingerprint holds a value, it does.
TEST(AttestationSteps, RegistryKeyCheck) {
  FullAttestationRequest rq;
  RegistryKeyCheck c = registry_key_check(rq, "active");
  EXPECT_FALSE(c.applies);
  rq.key_fingerprint = "";
  struct Case {
    const char* status;
    bool passed;
    std::optional<std::string> error;
  } cases[] = {
      {"active", true, std::nullopt},
      {"revoked", false, "Registry key: REVOKED"},
      {"error:no_client", false, "Registry key: no_client"},
      {"not_found", false, std::nullopt},
      {"rotated", false, std::nullopt},
      {"unknown:X", false, std::nullopt},
      {"Active", false, std::nullopt},
  };
  for (const auto& k : cases) {
    // Only the exact "active" passes, as "Active" shows. Only revoked and "error:" statuses carry
    // an error text, and for the latter the prefix is removed.
    c = registry_key_check(rq, k.status);
    EXPECT_TRUE(c.applies);
    EXPECT_EQ(c.passed, k.passed) << k.status;
    EXPECT_EQ(c.error, k.error) << k.status;
  }
}

}  // namespace
}  // namespace kavro::core
