// The self-test of the named-key machinery that a host can run on its own machine: eleven
// tests on one test key in the handle's named-key storage, and a boxed report in the log.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/common/secret_bytes.hpp"
#include "kavro/crypto/ed25519.hpp"

struct KavroVerifyHandle;

namespace kavro::ffi::conformance {

inline constexpr std::string_view kSuiteTarget = "kavro_verify_ffi::conformance";

// Blob names used as they stand (no "named." prefix): no key_id can address them and the
// named-key listing never shows them.
inline constexpr std::string_view kTestKey = "conformance:test_key_v1";
inline constexpr std::string_view kMissingKey = "conformance:nonexistent_key_xyz";

struct ConformanceTestResult {
  std::string_view name;
  bool passed = false;
  std::uint64_t duration_ms = 0;
  std::string message;
};

struct ConformanceReport {
  std::string version;
  std::string platform;
  std::string backend;  // "{backend} (level {class})"
  std::vector<ConformanceTestResult> results;
  std::size_t failed() const;
};

struct BackendInfo {
  std::string backend;      // "AndroidKeystore", "SecureEnclave", "TPM" or "Software"
  std::string level;        // "HARDWARE" or "SOFTWARE_ONLY"
  std::string diagnostics;  // the agent identity key's diagnostics the two are read from
};

// Reads the backend and its class from the identity key's diagnostics text.
BackendInfo conformance_backend_info(KavroVerifyHandle& handle);
BackendInfo classify_backend(std::string diagnostics);

// Runs the tests in order with a fresh random test seed and logs the report. The handle's
// storage must already exist (the export makes sure of it).
ConformanceReport run_conformance_suite(KavroVerifyHandle& handle);

// The report's log lines in order, with the level of each.
struct ReportLine {
  int level;  // 1 error, 2 warn, 3 info
  std::string text;
};
std::vector<ReportLine> report_lines(const ConformanceReport& report);

// Named-key operations as the tests use them. Each takes the handle's storage lock for its own
// duration and uses the storage only if it exists; none creates it, tests the attestation gate
// or logs. Errors are result codes: -99 poisoned lock, -5 no storage or the blob cannot be
// loaded, -1 a wrong seed length or a sealed message too short, -11 authentication failed.
Result<bool, std::int32_t> named_key_exists(KavroVerifyHandle& handle, std::string_view blob_name);
Result<crypto::Ed25519Signature, std::int32_t> named_key_sign(KavroVerifyHandle& handle, std::string_view blob_name,
                                                              std::span<const std::uint8_t> data);
Result<SecretBytes, std::int32_t> named_key_derive(KavroVerifyHandle& handle, std::span<const std::uint8_t> context);
Result<std::vector<std::uint8_t>, std::int32_t> named_key_encrypt(KavroVerifyHandle& handle,
                                                                  std::span<const std::uint8_t> plaintext,
                                                                  std::span<const std::uint8_t> aad);
Result<SecretBytes, std::int32_t> named_key_decrypt(KavroVerifyHandle& handle, std::span<const std::uint8_t> sealed,
                                                    std::span<const std::uint8_t> aad);

}  // namespace kavro::ffi::conformance
