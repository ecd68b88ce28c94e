// The handle's named-key storage: one blob store, created on first use and then kept for the
// handle's life, behind a mutex that every named-key operation of the handle holds while it
// works. A holder left by an exception poisons the slot: the store may be half-used, so every
// later operation of that handle is refused.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kavro/common/result.hpp"
#include "kavro/keyring/secure_blob_storage.hpp"

struct KavroVerifyHandle;

namespace kavro::ffi {

class NamedKeyStorageSlot {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : slot_(o.slot_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
      o.slot_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (slot_ && std::uncaught_exceptions() > exceptions_) slot_->poisoned_ = true;
    }
    // Null until the storage has been created.
    keyring::SecureBlobStorage* storage() const { return slot_->storage_.get(); }
    void install(std::unique_ptr<keyring::SecureBlobStorage> storage) const { slot_->storage_ = std::move(storage); }
    // For tests of the refusal path.
    void poison() const { slot_->poisoned_ = true; }

   private:
    friend class NamedKeyStorageSlot;
    Guard(NamedKeyStorageSlot* slot, std::unique_lock<std::mutex> lock)
        : slot_(slot), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    NamedKeyStorageSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits for the lock; nullopt when the slot is poisoned.
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(this, std::move(l));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written only under mutex_
  std::unique_ptr<keyring::SecureBlobStorage> storage_;
};

// $KAVRO_DATA_DIR when set and UTF-8 (empty: the current directory), else
// <user data>/kavro-verify, else ./kavro-verify.
std::filesystem::path named_key_storage_dir();

// Locks the handle's slot and creates the storage when the slot is empty. On failure the lock
// is released and the result code is -99 (InternalError), already logged.
Result<NamedKeyStorageSlot::Guard, std::int32_t> ensure_named_key_storage(KavroVerifyHandle& handle);

// The blob name of a named key: "named." followed by the identifier as given.
inline constexpr std::string_view kNamedKeyPrefix = "named.";

}  // namespace kavro::ffi

namespace kavro::ffi {

// A named key's identifier read up to its NUL; nullopt when it is not UTF-8. Borrowed from the caller.
std::optional<std::string_view> read_key_id(const char* key_id);

// "named." followed by the identifier.
std::string named_key_blob_name(std::string_view key_id);

}  // namespace kavro::ffi
