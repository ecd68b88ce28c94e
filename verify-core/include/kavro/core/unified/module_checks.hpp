// The two checks of the full attestation that compare the agent's modules with its registered
// build: the module check (registry, disk and agent-supplied digest of every registered file)
// and the Python module check (the agent's Python module digests against the expected total
// hash and the registered file list). Both take the build record and the request as inputs
// and record their outcome in the run's result.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/registry/build_record.hpp"
#include "kavro/core/unified/attestation_records.hpp"
#include "kavro/core/unified/module_records.hpp"

namespace kavro::core {

inline constexpr std::string_view kUnifiedTarget = "kavro_verify_core::unified";

// The path with every leading "./" removed, repeatedly, and then every leading "/".
std::string normalize_module_path(std::string_view path);

// ---- module check ----------------------------------------------------------------------

// Classes every file of the record's list by its registry digest, its digest on disk under
// `agent_root` and the agent's digest, and finds agent paths the registry does not list. A
// registered path that does not name something inside the agent root once normalized (empty,
// or with a ".." component) is never read: it has no disk digest. Only regular files are
// hashed, reached without following links and never waiting on a FIFO or device.
ModuleIntegrityResult run_module_integrity(const BuildRecord& record, const std::optional<std::string>& agent_root,
                                           const std::map<std::string, std::string>* agent_hashes);

// The module step as the attestation runs it (the request carries agent_version): fails
// without a build record, logs its start and completion lines.
Result<ModuleIntegrityResult, VerifyError> run_module_step(const BuildRecord* record,
                                                           const FullAttestationRequest& request);

// Reports the step's outcome into the run's result: counts, the "Module integrity" error
// entries and module_integrity.
void record_module_step(Result<ModuleIntegrityResult, VerifyError> outcome, FullAttestationResult& run);

// ---- Python module check ---------------------------------------------------------------

inline constexpr std::string_view kAgentSuppliedHashes = "agent-supplied";
inline constexpr std::string_view kSynthesizedHashes = "synthesized from agent_root";

struct ChosenPythonHashes {
  PythonModuleHashes hashes;
  std::string source;  // kAgentSuppliedHashes or kSynthesizedHashes
};

// The request's module hashes, or ones computed from the "kavro_engine" and "kavro_adapters"
// packages under the agent root; otherwise the reason the step is skipped.
struct PythonHashesChoice {
  std::optional<ChosenPythonHashes> chosen;
  std::string skip_reason;  // set when nothing was chosen
};
PythonHashesChoice choose_python_hashes(const FullAttestationRequest& request);

// What the Python check found, with the samples of path formats it logged (for the report).
struct PythonCheck {
  PythonIntegrityResult result;
  std::vector<std::string> agent_path_sample;     // at most three module paths
  std::vector<std::string> manifest_path_sample;  // at most three ".py" manifest paths
  bool sampled = false;                           // there was a build record to compare with
};

// Checks the hashes against the request's expected total hash and, when there is a build
// record, module by module against its file list; counts the check and adds its error entries
// to `run` as the attestation does (the counters only when the request has no agent_version).
PythonCheck check_python_hashes(const PythonModuleHashes& hashes, const BuildRecord* record,
                                const FullAttestationRequest& request, FullAttestationResult& run);

// The whole Python step: the choice, the skip line or the check, and python_integrity.
// Returns the choice and, when not skipped, the check, for the report.
struct PythonStep {
  PythonHashesChoice choice;
  std::optional<PythonCheck> check;
};
PythonStep run_python_step(const FullAttestationRequest& request, const BuildRecord* record, FullAttestationResult& run);

}  // namespace kavro::core
