/*
 * Copies one entry into or out of the handle's device-attestation slot, holding the write or read
 * lock only for that single copy.
 */
#include "device_attestation_cache.hpp"

namespace kavro::ffi {

bool store_device_attestation(DeviceAttestationSlot& slot, DeviceAttestationCache entry) {
  auto guard = slot.write();
  if (!guard) return false;
  **guard = std::move(entry);
  return true;
}

std::optional<DeviceAttestationCache> read_device_attestation(const DeviceAttestationSlot& slot) {
  auto guard = slot.read();
  if (!guard) return std::nullopt;
  return **guard;
}

}  // namespace kavro::ffi
