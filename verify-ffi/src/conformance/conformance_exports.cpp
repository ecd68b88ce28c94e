// The conformance self-test export. It neither tests the attestation gate nor blocks on the
// handle's workers; it may run while an attestation runs.
#include "conformance.hpp"
#include "lib/ffi_support.hpp"
#include "lib/named_key_storage.hpp"

using namespace kavro;
using namespace kavro::ffi;

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_run_conformance_tests(KavroVerifyHandle* handle) {
  return guarded("kavro_verify_run_conformance_tests", [&]() -> int32_t {
    KLOG_INFO(kTarget, "kavro_verify_run_conformance_tests called");
    if (!handle) {
      KLOG_ERROR(kTarget, "run_conformance_tests: null handle");
      return InvalidArgument;
    }
    {
      // Only makes sure the storage exists; every test takes the lock again for itself.
      auto storage = ensure_named_key_storage(*handle);
      if (!storage) {
        KLOG_ERROR(kTarget, "run_conformance_tests: failed to init storage: {}", storage.error());
        return InvalidArgument;
      }
    }
    const auto report = conformance::run_conformance_suite(*handle);
    return static_cast<int32_t>(report.failed());
  });
}
