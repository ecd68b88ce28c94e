// One-line summaries of the registry's device-attestation verdicts, for log lines and the
// handle's device-attestation cache.
#include <fmt/format.h>

#include "kavro/core/registry/app_attest.hpp"
#include "kavro/core/registry/play_integrity.hpp"
#include "kavro/core/registry/tpm_attestation.hpp"

namespace kavro::core {

namespace {

// An unset error still produces a line, as "FAILED: unknown error".
std::string failed_line(const std::optional<std::string>& error) {
  return fmt::format("FAILED: {}", error ? *error : "unknown error");
}

}  // namespace

std::string summarize_app_attest_response(const AppAttestVerifyResponse& response) {
  if (!response.verified) return failed_line(response.error);
  // Verified but with no environment data, both fields read N/A.
  if (!response.device_environment) return "OK device=N/A env=N/A";
  const DeviceEnvironment& env = *response.device_environment;
  // The genuine-device flag decides first, so a non-genuine device is UNVERIFIED whatever
  // is_unmodified_app says. A genuine, unmodified device gives "OK device=GENUINE+UNMODIFIED env="
  // followed by the environment.
  const char* label = !env.is_genuine_device ? "UNVERIFIED" : env.is_unmodified_app ? "GENUINE+UNMODIFIED" : "GENUINE";
  return fmt::format("OK device={} env={}", label, env.environment);
}

std::string summarize_integrity_verdict(const IntegrityVerifyResponse& response) {
  if (!response.verified) return failed_line(response.error);
  const char* device = "N/A";
  if (const auto& d = response.device_integrity) {
    // The strongest verdict met wins: strong and basic both set gives STRONG. All false gives
    // NONE, and an absent device_integrity keeps N/A.
    device = d->meets_strong_integrity   ? "STRONG"
             : d->meets_device_integrity ? "DEVICE"
             : d->meets_basic_integrity  ? "BASIC"
                                         : "NONE";
  }
  // Views the response's own verdict string, so the line must be formatted while the response is
  // alive, as it is here.
  const std::string_view app = response.app_integrity ? std::string_view(response.app_integrity->verdict) : "N/A";
  return fmt::format("OK device={} app={}", device, app);
}

std::string summarize_tpm_attest_response(const TpmAttestVerifyResponse& response) {
  if (!response.verified) {
    // TPM failures use their own prefix rather than the "FAILED:" line of the other two summaries.
    return fmt::format("TPM attestation failed: {}", response.error ? *response.error : "unknown error");
  }
  std::string line = "TPM attestation verified";
  // The issuer is appended only when the EK certificate is valid and an issuer is present, giving
  // for example "TPM attestation verified, <issuer>, fTPM".
  if (response.ek_cert_valid && response.ek_issuer) line += ", " + *response.ek_issuer;
  if (response.risk_signals.is_firmware_tpm) line += ", fTPM";
  return line;
}

}  // namespace kavro::core
