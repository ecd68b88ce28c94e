/*
 * Finds an agent key file left by older agents and feeds its contents to the signer.
 * find_legacy_key_file checks four places in a fixed order and returns the first one that stat
 * accepts. auto_import_key_file reads that file and tries it as 32 raw bytes, then as base64, then
 * as 64 hexadecimal digits, stopping at the first form the signer imports. import_legacy_key joins
 * the two steps and only logs the outcome. Both decoders drop characters outside their alphabet
 * instead of failing, so line breaks or spaces around the key text do not stop an import.
 */
#include "legacy_key_import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/common/json_text.hpp"
#include "logging_bridge.hpp"

namespace kavro::ffi {
namespace {

namespace fs = std::filesystem;

// stat follows symbolic links, so a link to a missing target counts as absent, while a directory
// or any other file type counts as present.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An unset variable and one whose value is not valid UTF-8 are treated alike, so a badly encoded
// KAVRO_KEY_PATH or HOME just moves the search on to the next location.
const char* env_utf8(const char* name) {
  const char* v = std::getenv(name);
  return v && is_valid_utf8(v) ? v : nullptr;
}

// "=" maps to 0, so an inner padding character adds six zero bits; -1 marks every byte that the
// decoder drops.
int base64_value(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

}  // namespace

// Example: 44 characters ending in one "=" lose that "=", leaving n = 43, so the output is 43 / 4
// * 3 + (3 - 1) = 32 bytes, the size the key import expects.
SecretBytes decode_base64_lenient(std::span<const std::uint8_t> text) {
  // The buffer is sized to the whole input, so keeping every byte cannot overrun it; it is
  // SecretBytes because it holds key text.
  SecretBytes kept(text.size());
  std::size_t n = 0;
  for (std::uint8_t c : text) {
    if (base64_value(c) >= 0) kept.expose_mut()[n++] = c;
  }
  while (n > 0 && kept.expose()[n - 1] == '=') --n;
  const auto chars = kept.expose().first(n);
  // Each group of up to four characters carries 6 bits per character; a group of k
  // characters yields k - 1 whole bytes.
  SecretBytes out(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
  auto bytes = out.expose_mut();
  std::size_t w = 0;
  // A short last group is padded with zero bits up to four characters, so the shifts are the same
  // for every group, and len limits how many bytes are written.
  for (std::size_t i = 0; i < n; i += 4) {
    const std::size_t len = std::min<std::size_t>(4, n - i);
    std::uint32_t acc = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      acc = acc << 6 | (j < len ? static_cast<std::uint32_t>(base64_value(chars[i + j])) : 0u);
    }
    // Byte k of the 24-bit group is bits 16-8k upward; a group of len characters writes len - 1
    // bytes, which matches the size computed above, so w stays in range.
    for (std::size_t k = 0; k + 1 < len; ++k) bytes[w++] = static_cast<std::uint8_t>(acc >> (16 - 8 * k));
  }
  return out;
}

// The digits are counted first, so nothing is allocated for a wrong count; for example "ab cd"
// with digits = 4 gives two bytes.
std::optional<SecretBytes> decode_hex_digits(std::span<const std::uint8_t> text, std::size_t digits) {
  std::size_t count = 0;
  for (std::uint8_t c : text) count += hex_digit_value(c) >= 0 ? 1 : 0;
  // An odd digit count cannot fill whole bytes, so it is refused even when it matches the count.
  if (count != digits || digits % 2 != 0) return std::nullopt;
  SecretBytes out(digits / 2);
  std::size_t seen = 0;
  for (std::uint8_t c : text) {
    const int v = hex_digit_value(c);
    if (v < 0) continue;
    auto& byte = out.expose_mut()[seen / 2];
    // An even position sets the high nibble and overwrites the byte; the odd position that follows
    // ORs in the low nibble.
    byte = static_cast<std::uint8_t>(seen % 2 == 0 ? v << 4 : byte | v);
    ++seen;
  }
  return out;
}

// The first hit wins, so KAVRO_KEY_PATH overrides every other location, even when a file exists in
// more than one of them.
std::optional<fs::path> find_legacy_key_file() {
  if (const char* key_path = env_utf8("KAVRO_KEY_PATH"); key_path && exists_following_links(key_path)) {
    KLOG_INFO(kTarget, "Found agent key at KAVRO_KEY_PATH: {}", key_path);
    return fs::path(key_path);
  }
  // This relative path is resolved against the process's current working directory at call time.
  if (const fs::path local("agent_signing.key"); exists_following_links(local)) {
    KLOG_INFO(kTarget, "Found agent key in current directory: {}", local.string());
    return local;
  }
  if (const char* home = env_utf8("HOME")) {
    const fs::path in_home = fs::path(home) / ".kavro" / "agent_signing.key";
    if (exists_following_links(in_home)) {
      KLOG_INFO(kTarget, "Found agent key in user home: {}", in_home.string());
      return in_home;
    }
  }
  if (const fs::path system("/etc/kavro/agent_signing.key"); exists_following_links(system)) {
    KLOG_INFO(kTarget, "Found agent key in /etc/kavro: {}", system.string());
    return system;
  }
  KLOG_DEBUG(kTarget, "No agent_signing.key found in any standard location");
  return std::nullopt;
}

bool auto_import_key_file(keyring::MutableEd25519Signer& signer, const fs::path& path) {
  KLOG_INFO(kTarget, "Attempting to auto-import key from: {}", path.string());
  auto file = read_secret_file(path);
  if (!file) {
    KLOG_WARN(kTarget, "Failed to read key file {}: {}", path.string(), os_error_text(file.error()));
    return false;
  }
  const auto bytes = file->expose();

  // The raw form is tried only for a file of exactly 32 bytes; if the signer rejects it, the same
  // bytes still go on to the text forms.
  if (bytes.size() == 32) {
    auto imported = signer.import_key(bytes);
    if (imported) {
      KLOG_INFO(kTarget, "Auto-imported 32-byte raw Ed25519 key");
      return true;
    }
    KLOG_WARN(kTarget, "Failed to import raw key: {}", imported.error().to_string());
  }

  // Base64 is tried on every file, including a 32-byte file whose raw import failed.
  const SecretBytes from_base64 = decode_base64_lenient(bytes);
  if (from_base64.size() == 32) {
    auto imported = signer.import_key(from_base64.expose());
    if (imported) {
      KLOG_INFO(kTarget, "Auto-imported base64-encoded Ed25519 key");
      return true;
    }
    KLOG_WARN(kTarget, "Failed to import base64 key: {}", imported.error().to_string());
  } else {
    KLOG_WARN(kTarget, "Base64 decoded key is {} bytes (expected 32)", from_base64.size());
  }

  if (!bytes.empty()) {
    // Only exactly 64 hexadecimal digits, which make 32 bytes, are accepted; any other count skips
    // the hex import.
    if (auto from_hex = decode_hex_digits(bytes, 64)) {
      auto imported = signer.import_key(from_hex->expose());
      if (imported) {
        KLOG_INFO(kTarget, "Auto-imported hex-encoded Ed25519 key");
        return true;
      }
      KLOG_WARN(kTarget, "Failed to import hex key: {}", imported.error().to_string());
    }
  }

  KLOG_WARN(kTarget, "Could not parse key file {} (tried raw, base64, hex formats)", path.string());
  return false;
}

// A missing file returns without logging a warning; an import that fails only logs, and the caller
// goes on either way.
void import_legacy_key(keyring::MutableEd25519Signer& signer) {
  const auto path = find_legacy_key_file();
  if (!path) return;
  KLOG_INFO(kTarget, "Found legacy agent_signing.key at {}, attempting migration...", path->string());
  // The legacy file is left as it is; where the key goes is the signer's business.
  if (auto_import_key_file(signer, *path)) {
    KLOG_INFO(kTarget, "\u2713 Successfully migrated agent key from {} to new storage", path->string());
  } else {
    KLOG_WARN(kTarget, "Failed to migrate agent_signing.key from {}", path->string());
  }
}

}  // namespace kavro::ffi
