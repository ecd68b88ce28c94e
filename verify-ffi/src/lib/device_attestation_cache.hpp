// The handle's memory of the last device-attestation outcome: what the registry said about
// relayed App Attest, Play Integrity or TPM evidence, or a failure the host reported. The full
// attestation reports it, and a verified App Attest entry lets kavro_verify_app_attest answer
// without spending another single-use nonce.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavro/common/poisonable_rw_lock.hpp"

namespace kavro::ffi {

// The first four members are, member for member, the full attestation's device-attestation
// record, `detail` being its error.
struct DeviceAttestationCache {
  std::string platform;  // "ios", "android" or "tpm"
  bool verified = false;
  std::string summary;
  std::optional<std::string> detail;
  // The App Attest key the registry judged ("ios" entries only). A verified entry stands in for
  // a new relay only for a request about this same key.
  std::optional<std::string> key_id = std::nullopt;
};

// Every store replaces the whole entry, whatever the platform of the one it replaces. The lock
// is held only while one entry is copied in or out, never across a relay.
using DeviceAttestationSlot = kavro::PoisonableRwLock<std::optional<DeviceAttestationCache>>;

// What a poisoned lock reports in the lines that name it.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// False, storing nothing, when the lock is poisoned.
bool store_device_attestation(DeviceAttestationSlot& slot, DeviceAttestationCache entry);
// A copy of the entry; a poisoned lock reads as no entry.
std::optional<DeviceAttestationCache> read_device_attestation(const DeviceAttestationSlot& slot);

}  // namespace kavro::ffi
