// FOR TESTS ONLY. Nothing in the library calls these functions, the shared library exports none
// of them (it exports only the C interface), and no environment variable reaches them.
//
// Tests run the TPM layer against a software TPM (swtpm on loopback) on machines without a TPM:
//  - testing::set_platform_root (kavro/keyring/platform.hpp) moves the device nodes and sysfs
//    files that detection and the context look at below a test directory;
//  - route_tpm_device makes the context that would open one of those device nodes open a TCTI
//    of the test's choice instead, e.g. "swtpm:host=127.0.0.1,port=2321".
// A node without a route is opened with the device TCTI, exactly as in the shipped library.
#pragma once

#include <optional>
#include <string>

#include <tss2/tss2_esys.h>

namespace kavro::keyring {
class TpmSigner;
}

namespace kavro::keyring::testing {

// `device_node` is "/dev/tpmrm0" or "/dev/tpm0", as the library names it (before the platform
// root is applied); `tcti_config` is a TCTI loader text.
void route_tpm_device(const std::string& device_node, const std::string& tcti_config);
void clear_tpm_device_routes();

// Reaches into a TpmSigner to drive the failure paths that a healthy TPM never takes.
struct TpmSignerAccess {
  // Closes and drops the signer's TPM context, as if it had never been opened.
  static void drop_context(const TpmSigner& signer);
  // Marks one of the signer's locks poisoned: "context", "key_handle", "public_key_cache",
  // "ak_handle" or "ak_public_key_cache".
  static void poison(const TpmSigner& signer, const std::string& lock);
  // The ESAPI handles the signer caches, and how many objects and sessions its context still
  // holds loaded.
  static std::optional<ESYS_TR> key_handle(const TpmSigner& signer);
  static std::optional<ESYS_TR> ak_handle(const TpmSigner& signer);
  static std::size_t recorded_transients(const TpmSigner& signer);
  // The TPM's own handle (0x80xxxxxx) of an ESAPI handle in the signer's context.
  static std::optional<TPM2_HANDLE> tpm_handle(const TpmSigner& signer, ESYS_TR handle);
};

}  // namespace kavro::keyring::testing
