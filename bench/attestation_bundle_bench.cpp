// The bundle and hardware-information exports are synchronous and run beside a full
// attestation: each call should stay in the microseconds and scale with threads.
#include <benchmark/benchmark.h>

#include <string>

#include "kavro/core/unified/attestation_bundle.hpp"
#include "kavro/core/unified/hardware_info.hpp"
#include "kavro_verify.h"

namespace {

using namespace kavro::core;

// A result with every member record present, as kavro_verify_run_attestation writes it.
std::string full_result_json(std::size_t modules) {
  // Fills every optional record of the result and serializes it; modules sets the size, each one
  // adding a cross_validated path and a failed_modules entry, so Arg(1000) gives 1,000 of each.
  FullAttestationResult r;
  r.valid = true;
  r.level = 5;
  r.self_verification = SelfVerificationResult{true, true, true, "3.7.0", "x86_64", "h", "h", 10, 10, true, {}};
  r.key_attestation = KeyAttestationResult{"portal", "TpmFirmware", true, "3.7.0", false, "", true, true, "TPM",
                                           std::string(64, 'a'), {}, "active", "linux"};
  r.registry_key_status = "active";
  r.device_attestation = DeviceAttestationCheckResult{"tpm", true, "ok", {}};
  r.file_integrity = IntegrityCheckResult{FileCheckSummary{}, {}, true, "1.0"};
  PythonIntegrityResult py;
  ModuleIntegrityResult mod;
  for (std::size_t i = 0; i < modules; ++i) {
    const std::string path = "pkg/module_" + std::to_string(i) + ".py";
    mod.cross_validated.push_back(path);
    py.failed_modules[path] = "hash mismatch";
  }
  r.python_integrity = py;
  r.module_integrity = mod;
  r.sources = SourceCheckResult{true, true, {}, true, true, {}, true, true, {}, "AllSourcesAgree"};
  r.audit_trail = AuditVerificationResult{};
  // Pads every document by 2,000 characters whatever the module count.
  r.diagnostics = std::string(2000, 'd');
  return serialize_full_attestation_result(r);
}

void BM_AttestBundleFromAttestation(benchmark::State& state) {
  const std::string json = full_result_json(static_cast<std::size_t>(state.range(0)));
  // The same one-byte buffer {'k'} is passed, with length 1, for both key arguments.
  const uint8_t key[] = {'k'};
  for (auto _ : state) {
    uint8_t* out = nullptr;
    size_t len = 0;
    // A nonzero return skips and leaves the loop; on success the output is freed each iteration
    // with kavro_verify_free.
    if (kavro_verify_attest_bundle_from_attestation(reinterpret_cast<const uint8_t*>(json.data()), json.size(), key,
                                                    1, key, 1, &out, &len) != 0) {
      state.SkipWithError("bundle failed");
      break;
    }
    kavro_verify_free(out);
  }
  // Counts the input JSON's size once per iteration, so the rate is in input bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
// Runs each of 10 and 1,000 modules on 1, 2 and 4 threads; each thread builds its own JSON and
// runs its own loop.
BENCHMARK(BM_AttestBundleFromAttestation)->Arg(10)->Arg(1000)->ThreadRange(1, 4);

void BM_HardwareInfoAndroid(benchmark::State& state) {
  for (auto _ : state) {
    uint8_t* out = nullptr;
    size_t len = 0;
    // Every call passes nullptr first and the same fixed strings, so each iteration does identical
    // work.
    if (kavro_verify_get_hardware_info_android(nullptr, "mt6985", "k6985v1_64", "MediaTek", "Phone", "2025-08-05",
                                               "brand/dev/dev:14/x", &out, &len) != 0) {
      state.SkipWithError("assessment failed");
      break;
    }
    kavro_verify_free(out);
  }
}
BENCHMARK(BM_HardwareInfoAndroid)->ThreadRange(1, 4);

}  // namespace
