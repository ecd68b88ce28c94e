// The per-agent handle behind the opaque C pointer, and the checks every export uses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kavro/core/runtime.hpp"
#include "kavro_verify.h"

namespace kavro::ffi {

inline constexpr std::uint64_t HANDLE_MAGIC = 0x7E3A9BEEFCAFE000ULL;
inline constexpr std::uint64_t HANDLE_FREED_MAGIC = 0xDEADBEEFDEADBEEFULL;

enum FfiResultCode : std::int32_t {
  Success = 0,
  InvalidArgument = -1,
  InitializationFailed = -2,
  RequestFailed = -3,
  SerializationError = -4,
  NoKey = -5,
  SigningFailed = -6,
  IoError = -7,
  CacheNotFound = -8,
  SignatureInvalid = -9,
  VersionMismatch = -10,
  DecryptionFailed = -11,
  InternalError = -99,
  AttestationInProgress = -100,
};

}  // namespace kavro::ffi

// Field order is the release order.
struct KavroVerifyHandle {
  std::uint64_t magic;
  std::unique_ptr<kavro::core::Runtime> runtime;
};

namespace kavro::ffi {

// Returns the live handle, or nullptr after logging one ERROR line.
KavroVerifyHandle* validate_handle(KavroVerifyHandle* handle);

}  // namespace kavro::ffi
