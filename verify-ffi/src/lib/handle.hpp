// The per-agent handle behind the opaque C pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kavro/core/audit/audit_records.hpp"
#include "kavro/core/engine.hpp"
#include "kavro/common/poisonable_rw_lock.hpp"
#include "kavro/common/process_state.hpp"
#include "kavro/core/runtime.hpp"
#include "device_attestation_cache.hpp"
#include "kavro/keyring/mutable_ed25519_signer.hpp"
#include "kavro_verify.h"
#include "named_key_storage.hpp"

namespace kavro::ffi {

inline constexpr std::uint64_t HANDLE_MAGIC = 0x7E3A9BEEFCAFE000ULL;
inline constexpr std::uint64_t HANDLE_FREED_MAGIC = 0xDEADBEEFDEADBEEFULL;

}  // namespace kavro::ffi

// Members are released in declaration order: the runtime's threads stop before anything they
// might still touch goes away.
struct KavroVerifyHandle {
  std::uint64_t magic = kavro::ffi::HANDLE_MAGIC;  // first, so any handle pointer can be checked
  // The process the handle was made in (its fork generation): a forked child has none of the
  // threads of its parent's handles.
  const std::uint64_t fork_generation = kavro::fork_generation();
  std::unique_ptr<kavro::core::Runtime> runtime;
  std::shared_ptr<const kavro::core::VerificationEngine> engine;
  kavro::keyring::MutableEd25519Signer ed25519_signer;  // the agent identity key
  // The caches and the named-key storage are released after the members above, the
  // device-attestation cache first, then the audit-trail cache, and the storage last: members
  // are destroyed in reverse order of declaration, so they are declared the other way round.
  // Created by the first named-key operation or self-test run; released with the handle.
  kavro::ffi::NamedKeyStorageSlot named_key_storage;
  // The last audit-trail verification, read by the full attestation.
  kavro::PoisonableRwLock<std::optional<kavro::core::AuditVerificationResult>> audit_trail_cache;
  // The last device-attestation outcome, read by the full attestation and the App Attest relay.
  kavro::ffi::DeviceAttestationSlot device_attestation_cache;

  KavroVerifyHandle(std::unique_ptr<kavro::core::Runtime> rt,
                    std::shared_ptr<const kavro::core::VerificationEngine> eng,
                    kavro::keyring::MutableEd25519Signer signer)
      : runtime(std::move(rt)), engine(std::move(eng)), ed25519_signer(std::move(signer)) {}
  KavroVerifyHandle(const KavroVerifyHandle&) = delete;
  KavroVerifyHandle& operator=(const KavroVerifyHandle&) = delete;
  ~KavroVerifyHandle();
};
