// The local steps of the full attestation that are not the module and Python checks, and the
// process-wide prefetch cache with its integrity baseline.
#include <fmt/format.h>

#include <mutex>

#include "kavro/common/log.hpp"
#include "kavro/common/process_state.hpp"
#include "kavro/core/file_integrity/file_checks.hpp"
#include "kavro/core/unified/attestation_run.hpp"
#include "kavro/core/unified/module_checks.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kT = kUnifiedTarget;

// Kept for the whole process and shared by every handle: the last build record a run fetched,
// and how the agent's files and Python modules fared in the process's first run. Held only for
// copies and comparisons, never across a network wait nor while logging: a fork waits for it.
struct PrefetchCache {
  ProcessLock mutex{AcrossFork::Hold};
  std::optional<BuildRecord> build_record;
  struct Baseline {
    bool file_integrity = false;
    bool python_integrity = false;
  };
  std::optional<Baseline> baseline;
};

constinit ProcessValue<PrefetchCache> g_prefetch_cache;

PrefetchCache& prefetch_cache() { return g_prefetch_cache.get(); }

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- registry key status ---------------------------------------------------------------------

std::string key_status_from_response(const KeyVerificationResponse& r) {
  if (!r.found) return "not_found";
  if (r.status == "KEY_REVOKED" || r.status_code == 3) return "revoked";
  if (r.status == "KEY_ROTATED" || r.status_code == 2) return "rotated";
  if (r.status == "KEY_ACTIVE" || r.status_code == 1) return "active";
  return "unknown:" + r.status;
}

// ---- prefetch cache ----------------------------------------------------------------------------

std::optional<BuildRecord> reconcile_with_prefetch_cache(const PrefetchedInputs& inputs) {
  PrefetchCache& cache = prefetch_cache();
  std::optional<BuildRecord> cached;
  {
    std::lock_guard lock(cache.mutex);
    if (inputs.build_record) {
      cache.build_record = *inputs.build_record;
      return inputs.build_record;
    }
    cached = cache.build_record;
  }
  if (cached) {
    KLOG_WARN(kT,
              "VERIFY MANIFEST_CACHE FALLBACK: Using cached build record (version={}, {} files) — registry unreachable",
              cached->version, cached->file_manifest_json.files().size());
    return cached;
  }
  KLOG_ERROR(kT,
             "VERIFY MANIFEST_CACHE MISS: No cached build record available and registry unreachable — L4 file "
             "integrity will be skipped");
  return std::nullopt;
}

void update_integrity_baseline(bool file_integrity, bool python_integrity) {
  PrefetchCache& cache = prefetch_cache();
  std::optional<PrefetchCache::Baseline> earlier;
  {
    std::lock_guard lock(cache.mutex);
    earlier = cache.baseline;
    if (!earlier) cache.baseline = PrefetchCache::Baseline{file_integrity, python_integrity};
  }
  if (!earlier) {
    KLOG_INFO(kT, "VERIFY BASELINE SET: file_integrity={}, python={}", bool_text(file_integrity),
              bool_text(python_integrity));
    return;
  }
  if (earlier->file_integrity && !file_integrity) {
    KLOG_ERROR(kT,
               "VERIFY DEGRADATION DETECTED: file_integrity was PASSING at startup, now FAILING — agent Python files "
               "may have been modified");
  }
  if (earlier->python_integrity && !python_integrity) {
    KLOG_ERROR(kT,
               "VERIFY DEGRADATION DETECTED: python_integrity was PASSING at startup, now FAILING — agent Python "
               "modules may have been modified");
  }
}

namespace testing {
void reset_prefetch_cache() {
  PrefetchCache& cache = prefetch_cache();
  std::lock_guard lock(cache.mutex);
  cache.build_record.reset();
  cache.baseline.reset();
}
}  // namespace testing

// ---- file step ---------------------------------------------------------------------------------

Result<IntegrityCheckResult, VerifyError> run_file_integrity(const BuildRecord* record, const std::string& agent_root,
                                                             std::uint64_t spot_check_count, bool partial_file_check) {
  if (!record) return make_err(VerifyError::https_error("No build record available (pre-fetch failed)"));
  const FileDigestMap& files = record->file_manifest_json.files();
  KLOG_INFO(kT, "run_file_integrity (pre-fetched): version={}, files={}, agent_root={}", record->version, files.size(),
            agent_root);
  FileManifest manifest;
  if (const auto* s = std::get_if<StructuredFileManifest>(&record->file_manifest_json.form)) manifest.version = s->version;
  // Registry paths that are absolute or climb out of the root are never opened: the checks
  // below refuse them (is_contained_manifest_path) whatever the manifest's origin.
  manifest.files = files;
  manifest.manifest_hash = record->file_manifest_hash;

  IntegrityCheckResult result;
  const std::filesystem::path root(agent_root);
  if (partial_file_check) {
    result.full = map_file_statuses(check_available(manifest, root));
  } else {
    result.full = map_file_statuses(check_full(manifest, root));
    if (spot_check_count > 0) result.spot = map_file_statuses(check_spot(manifest, root, spot_check_count));
  }
  result.registry_reachable = true;
  result.manifest_version = record->version;
  return result;
}

// ---- source step -------------------------------------------------------------------------------

SourceCheckResult source_check_from_validation(const ValidationResult& v) {
  // A disagreement is what this check exists to catch: reachable sources that disagree (or a
  // validation that failed) are never counted as valid ones.
  const bool may_pass = v.status != ValidationStatus::SourcesDisagree && v.status != ValidationStatus::ValidationError;
  SourceCheckResult s;
  s.dns_us_reachable = v.dns_us_reachable;
  s.dns_us_valid = may_pass && v.dns_us_reachable && !v.dns_us_error;
  s.dns_us_error = v.dns_us_error;
  s.dns_eu_reachable = v.dns_eu_reachable;
  s.dns_eu_valid = may_pass && v.dns_eu_reachable && !v.dns_eu_error;
  s.dns_eu_error = v.dns_eu_error;
  s.https_reachable = v.https_reachable;
  s.https_valid = may_pass && v.https_reachable && !v.https_error;
  s.https_error = v.https_error;
  s.validation_status = std::string(to_string(v.status));
  return s;
}

// ---- registry-key step -------------------------------------------------------------------------

RegistryKeyCheck registry_key_check(const FullAttestationRequest& request, std::string_view status) {
  RegistryKeyCheck check;
  if (!request.key_fingerprint) return check;
  check.applies = true;
  check.passed = status == "active";
  constexpr std::string_view kErrorPrefix = "error:";
  if (status.starts_with(kErrorPrefix)) {
    check.error = fmt::format("Registry key: {}", status.substr(kErrorPrefix.size()));
  } else if (status == "revoked") {
    check.error = "Registry key: REVOKED";
  }
  return check;
}

}  // namespace kavro::core
