/*
 * Picks the directory for each handle's named-key blob store, creates the store lazily behind the
 * handle's lock, and maps identifiers to blob names. ensure_named_key_storage builds the store on
 * the first successful call and returns the held lock to the caller. read_key_id and
 * named_key_blob_name turn the caller's C string into the "named."-prefixed name that every lookup
 * uses.
 */
#include "named_key_storage.hpp"

#include <cstdlib>

#include "ffi_support.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/keyring/platform.hpp"

namespace kavro::ffi {

std::filesystem::path named_key_storage_dir() {
  // A KAVRO_DATA_DIR that is set but not UTF-8 is ignored, and the next choice applies.
  if (const char* dir = std::getenv("KAVRO_DATA_DIR"); dir && is_valid_utf8(dir)) return std::filesystem::path(dir);
  if (auto data = keyring::user_data_dir()) return *data / "kavro-verify";
  return std::filesystem::path(".") / "kavro-verify";
}

Result<NamedKeyStorageSlot::Guard, std::int32_t> ensure_named_key_storage(KavroVerifyHandle& handle) {
  auto guard = handle.named_key_storage.lock();
  if (!guard) {
    KLOG_ERROR(kTarget, "Failed to lock named_key_storage mutex");
    return make_err(std::int32_t{InternalError});
  }
  if (**guard) return std::move(*guard);

  const auto dir = named_key_storage_dir();
  KLOG_EVENT(log::Level::Info, kTarget, "Initializing named key storage",
             log::Field{"storage_dir", log::str(dir.string())});
  // The store is built while the lock is held, so concurrent first calls on one handle create a
  // single store; on failure the slot stays empty and the next call tries again.
  auto storage = keyring::create_secure_blob_storage(dir, "named_keys");
  if (!storage) {
    KLOG_ERROR(kTarget, "Failed to create named key storage: {}", storage.error().to_string());
    return make_err(std::int32_t{InternalError});
  }
  KLOG_EVENT(log::Level::Info, kTarget, "Named key storage initialized",
             log::Field{"hw_backed", log::num((*storage)->is_hardware_backed())});
  **guard = std::move(storage).value();
  return std::move(*guard);
}

}  // namespace kavro::ffi

namespace kavro::ffi {

std::optional<std::string_view> read_key_id(const char* key_id) {
  const std::string_view text(key_id);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string named_key_blob_name(std::string_view key_id) {
  std::string name(kNamedKeyPrefix);
  name += key_id;
  return name;
}

}  // namespace kavro::ffi
