// The one-time import, at handle creation, of an agent key file left by older agents
// ("agent_signing.key" as raw bytes, base64 or hexadecimal text).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kavro/common/secret_bytes.hpp"
#include "kavro/keyring/mutable_ed25519_signer.hpp"

namespace kavro::ffi {

// The first existing path of: $KAVRO_KEY_PATH, ./agent_signing.key, $HOME/.kavro/agent_signing.key,
// /etc/kavro/agent_signing.key (existence follows links and ignores the file type).
std::optional<std::filesystem::path> find_legacy_key_file();

// Reads `path` and imports the key it holds; true on success. Logs every attempt.
bool auto_import_key_file(keyring::MutableEd25519Signer& signer, const std::filesystem::path& path);

// Finds and imports a legacy key file; never fails the caller.
void import_legacy_key(keyring::MutableEd25519Signer& signer);

// Lenient standard-alphabet base64: bytes outside A-Z a-z 0-9 + / = are dropped, trailing "="
// removed, an inner "=" counts as 0, and a last group of 3, 2 or 1 characters gives 2, 1 or 0
// bytes.
SecretBytes decode_base64_lenient(std::span<const std::uint8_t> text);

// The hexadecimal digits of `text` (any case, everything else dropped) as bytes, when there
// are exactly `digits` of them.
std::optional<SecretBytes> decode_hex_digits(std::span<const std::uint8_t> text, std::size_t digits);

}  // namespace kavro::ffi
