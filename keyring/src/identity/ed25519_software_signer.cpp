/*
 * Holds the in-memory half of the identity signer: a software seed or a hardware marker, never
 * both at once. Importing a seed clears the marker, setting the marker drops the seed, and
 * clearing drops both. The owner runs each step under its write lock.
 */
#include <fmt/format.h>

#include "identity_state.hpp"

namespace kavro::keyring {

using log::Field;

Result<void, KeyringError> Ed25519SoftwareSigner::import_key_to_memory(std::span<const std::uint8_t> seed) {
  // The length is checked first so the error can name it; from_seed would reject the seed too, but
  // without saying why.
  if (seed.size() != crypto::kEd25519SeedBytes) {
    KLOG_EVENT(log::Level::Error, kIdentityTarget, "import_key: invalid key length", Field{"alias", log::str(alias)},
               Field{"key_len", log::num(seed.size())});
    return make_err(KeyringError::invalid_key(fmt::format("Ed25519 key must be 32 bytes, got {} bytes", seed.size())));
  }
  auto key = Ed25519Key::from_seed(seed);
  if (!key) return make_err(KeyringError::invalid_key("Ed25519 key could not be built from the seed"));
  // Assigning destroys the previous key, whose SecretBytes wipes the old seed.
  signing_key = std::move(key);
  // A software key replaces any marker, so sign and get_public_key use this key instead of
  // refusing.
  hardware_marker.reset();
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "Ed25519 key imported successfully", Field{"alias", log::str(alias)});
  return {};
}

void Ed25519SoftwareSigner::set_hardware_marker(std::string_view fingerprint) {
  // The marker text is only logged and quoted in error messages; the callers here pass the wrapped
  // key's fingerprint.
  std::string marker = fmt::format("HARDWARE_SECURED:{}", fingerprint);
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "Setting hardware key marker - software fallback disabled",
             Field{"alias", log::str(alias)}, Field{"marker", log::str(marker)});
  hardware_marker = std::move(marker);
  // The seed is dropped because the wrapped file now holds it. The marker tells the readers that
  // they must not fall back to software.
  signing_key.reset();
}

void Ed25519SoftwareSigner::clear_hardware_marker() {
  // Returns without logging when no marker is set, so the log records only real changes.
  if (!hardware_marker) return;
  KLOG_EVENT(log::Level::Info, kIdentityTarget, "Clearing hardware key marker", Field{"alias", log::str(alias)});
  hardware_marker.reset();
}

void Ed25519SoftwareSigner::clear_key() {
  if (signing_key) {
    KLOG_EVENT(log::Level::Info, kIdentityTarget, "Ed25519 key cleared", Field{"alias", log::str(alias)});
  }
  signing_key.reset();
  hardware_marker.reset();
}

}  // namespace kavro::keyring
