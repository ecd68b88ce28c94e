// The full attestation: a network phase that fetches the agent's build record, validates the
// steward key and reads the agent key's registry status, all at once; then the local checks of
// the agent's files, modules, steward-key sources, Python modules, audit entries and key status,
// with the counts, errors and report that make up the result.
//
// A run is one asio coroutine. Run it on a strand (or a one-thread context): its three network
// steps interleave on the coroutine's own executor and log in a fixed order. Everything a run
// touches is owned by its frame or shared with it. To call a run off, run it in a
// CancellationScope and stop that: requests in flight and cooldown waits end as cancelled, the
// run spawns and sends nothing more, logs no further line, and leaves the process-wide cache
// and baseline as they are; until its last coroutine has ended it still owns what it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kavro/common/result.hpp"
#include "kavro/core/config.hpp"
#include "kavro/core/consensus_validator.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/registry/build_record.hpp"
#include "kavro/core/registry/fallback_registry_client.hpp"
#include "kavro/core/registry/key_verification.hpp"
#include "kavro/core/unified/attestation_records.hpp"
#include "kavro/core/validation/consensus.hpp"

namespace kavro::core {

inline constexpr std::string_view kDefaultAgentProject = "kavro-agent";

// ---- what a run works on ------------------------------------------------------------------

// How the run validates the steward key; the library's own is validate_steward_key.
using StewardKeyValidation = std::function<asio::awaitable<ValidationResult>(const ConsensusValidator&)>;

struct AttestationContext {
  VerificationConfig config;
  ConsensusValidator validator;
  std::optional<FallbackRegistryClient> registry;  // absent when it could not be built
  StewardKeyValidation validate;                   // empty: the library's own validation
};

// What the network phase brings back.
struct PrefetchedInputs {
  std::optional<BuildRecord> build_record;
  ValidationResult source_validation;
  std::string registry_key_status;
};

// The status text of the registry's answer about the agent key. Revoked is tested before
// rotated and active, so a contradictory answer that says revoked anywhere is revoked.
std::string key_status_from_response(const KeyVerificationResponse& response);

// Phase 1: the build record (step 3/5), the steward-key validation (4/5) and the key status
// (5/5), advanced together on the awaiting coroutine's executor. Never fails.
asio::awaitable<PrefetchedInputs> prefetch_attestation_inputs(std::shared_ptr<const AttestationContext> context,
                                                              std::string project,
                                                              std::optional<std::string> agent_version,
                                                              std::optional<std::string> key_fingerprint);

// ---- prefetch cache and integrity baseline (process-wide) ----------------------------------

// Stores a fetched build record, or falls back to the stored one; logs the FALLBACK or MISS line.
std::optional<BuildRecord> reconcile_with_prefetch_cache(const PrefetchedInputs& inputs);
// Sets the baseline on the first call of the process, compares with it afterwards.
void update_integrity_baseline(bool file_integrity, bool python_integrity);

namespace testing {
// Empties the process-wide cache and unsets the baseline.
void reset_prefetch_cache();
// Replaces the library's steward-key validation for every later run that names none in its
// context (empty restores it). For in-process tests only; nothing reaches it from outside.
void set_steward_key_validation(StewardKeyValidation validation);
}  // namespace testing

// ---- local steps -----------------------------------------------------------------------------

// The file step: the agent's files against the chosen build record's file list.
Result<IntegrityCheckResult, VerifyError> run_file_integrity(const BuildRecord* record, const std::string& agent_root,
                                                             std::uint64_t spot_check_count, bool partial_file_check);

// The source step's record. A validation that ended in disagreement or in error never counts as
// valid sources: the three `_valid` members are then false.
SourceCheckResult source_check_from_validation(const ValidationResult& validation);

struct RegistryKeyCheck {
  bool applies = false;
  bool passed = false;
  std::optional<std::string> error;
};
RegistryKeyCheck registry_key_check(const FullAttestationRequest& request, std::string_view registry_key_status);

// ---- the run ---------------------------------------------------------------------------------

struct AttestationLimits {
  std::chrono::steady_clock::duration run_limit = std::chrono::seconds(15);
};

// The whole run; always gives a result unless it is cancelled (asio::error::operation_aborted).
asio::awaitable<FullAttestationResult> run_attestation(std::shared_ptr<const FullAttestationRequest> request,
                                                       std::shared_ptr<const AttestationContext> context);

// The run under its own limit (15 s); an expired limit calls the run off and gives the time-out
// result. Cancelling this coroutine calls the run off as well.
asio::awaitable<FullAttestationResult> run_attestation_with_timeout(std::shared_ptr<const FullAttestationRequest> request,
                                                                    std::shared_ptr<const AttestationContext> context,
                                                                    AttestationLimits limits = {});

// The result of a run that outlived its limit, with the limit written as whole seconds.
FullAttestationResult run_timeout_result(std::chrono::seconds limit);

}  // namespace kavro::core
