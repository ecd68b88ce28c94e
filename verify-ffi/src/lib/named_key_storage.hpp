// The handle's named-key storage: one blob store, created on first use and then kept for the
// handle's life, behind a mutex that every named-key operation of the handle holds while it
// works. A holder left by an exception poisons the slot: the store may be half-used, so every
// later operation of that handle is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "kavro/common/result.hpp"
#include "kavro/common/poisonable.hpp"
#include "kavro/keyring/secure_blob_storage.hpp"

struct KavroVerifyHandle;

namespace kavro::ffi {

using NamedKeyStorageSlot = Poisonable<std::unique_ptr<keyring::SecureBlobStorage>>;

// The storage behind a held lock; present once ensure_named_key_storage() has succeeded.
inline keyring::SecureBlobStorage& held_storage(const NamedKeyStorageSlot::Guard& guard) { return **guard; }

// $KAVRO_DATA_DIR when set and UTF-8 (empty: the current directory), else
// <user data>/kavro-verify, else ./kavro-verify.
std::filesystem::path named_key_storage_dir();

// Locks the handle's slot and creates the storage when the slot is empty. On failure the lock
// is released and the result code is -99 (InternalError), already logged.
Result<NamedKeyStorageSlot::Guard, std::int32_t> ensure_named_key_storage(KavroVerifyHandle& handle);

// The blob name of a named key: "named." followed by the identifier as given.
inline constexpr std::string_view kNamedKeyPrefix = "named.";

// A named key's identifier read up to its NUL; nullopt when it is not UTF-8. Borrowed from the caller.
std::optional<std::string_view> read_key_id(const char* key_id);

// "named." followed by the identifier.
std::string named_key_blob_name(std::string_view key_id);

}  // namespace kavro::ffi
