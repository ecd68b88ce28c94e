/*
 * Holds the file and crypto steps shared by the blob stores: turning a key name into a file path,
 * deriving a per-key AES key with HKDF-SHA256, sealing and opening bodies, writing, creating,
 * reading and deleting blob files, and listing stored names. Every failure becomes
 * KeyringError::storage_failed with a fixed text prefix, so callers pass errors through unchanged.
 */
#include "blob_files.hpp"

#include <sys/stat.h>

#include <system_error>

#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/common/log.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "kavro/crypto/sealed_message.hpp"
#include "kavro/keyring/secure_blob_storage.hpp"

namespace kavro::keyring {

std::string sanitize_key_name(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': c = '_'; break;
      default: break;
    }
  }
  return out;
}

namespace storage {
namespace fs = std::filesystem;

fs::path BlobLayout::path_of(std::string_view key) const {
  // With dir "/s", alias "w", key "seed/1" and suffix ".blob", this gives "/s/w.seed_1.blob".
  return dir / (alias + "." + sanitize_key_name(key) + std::string(suffix));
}

Result<void, KeyringError> create_storage_dir(const fs::path& dir) {
  if (dir.empty()) return {};  // the current directory
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_err(KeyringError::storage_failed("Failed to create storage directory: " + os_error_text(ec)));
  return {};
}

Result<SecretBytes, KeyringError> derive_blob_key(std::string_view salt, const SecretBytes& key_material,
                                                  std::string_view key) {
  // The HKDF info is the key as given, not its sanitised file name, so keys that share a file name
  // still get different AES keys.
  auto aes_key = crypto::hkdf_sha256(as_bytes(salt), key_material.expose(), as_bytes(key), 32);
  if (!aes_key) return make_err(KeyringError::storage_failed("Failed to create cipher: key derivation failed"));
  return std::move(*aes_key);
}

Result<std::vector<std::uint8_t>, KeyringError> seal_blob(const SecretBytes& aes_key,
                                                          std::span<const std::uint8_t> data) {
  auto sealed = crypto::seal_message(aes_key, data);
  if (!sealed) return make_err(KeyringError::storage_failed("Encryption failed: " + sealed.error()));
  return std::move(sealed).value();
}

Result<SecretBytes, KeyringError> open_blob(const SecretBytes& aes_key, std::span<const std::uint8_t> body) {
  // Bodies shorter than a nonce are refused before open_message is called, and get their own error
  // text.
  if (body.size() < crypto::kAesGcmNonceBytes) return make_err(KeyringError::storage_failed("Encrypted data too short"));
  auto plain = crypto::open_message(aes_key, body);
  if (!plain) return make_err(KeyringError::storage_failed("Decryption failed: " + plain.error()));
  return std::move(plain).value();
}

Result<void, KeyringError> write_blob_file(const fs::path& path, std::span<const std::uint8_t> body) {
  WriteStage stage = WriteStage::Create;
  if (auto w = write_file_atomic(path, body, 0600, &stage); !w) {
    // The temporary file is removed on every failure, also when the rename fails.
    const char* what = stage == WriteStage::Publish ? "Failed to rename blob: " : "Failed to write blob: ";
    return make_err(KeyringError::storage_failed(what + os_error_text(w.error())));
  }
  return {};
}

Result<bool, KeyringError> create_blob_file(const fs::path& path, std::span<const std::uint8_t> body) {
  auto created = create_file_exclusive(path, body, 0600);
  if (!created) return make_err(KeyringError::storage_failed("Failed to write blob: " + os_error_text(created.error())));
  return *created;
}

Result<std::vector<std::uint8_t>, KeyringError> read_blob_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return make_err(KeyringError::storage_failed("Failed to read blob: " + os_error_text(bytes.error())));
  return std::move(bytes).value();
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<bool, KeyringError> delete_blob_file(const fs::path& path) {
  // Absence is not an error: the result is false and nothing is removed.
  if (!path_exists(path)) return false;
  std::error_code ec;
  if (!fs::remove(path, ec) && ec)
    return make_err(KeyringError::storage_failed("Failed to delete blob: " + os_error_text(ec)));
  return true;
}

Result<std::vector<std::string>, KeyringError> list_blob_names(const BlobLayout& layout) {
  std::error_code ec;
  // An empty storage directory is the working directory, as it is for the joined file paths.
  fs::directory_iterator it(layout.dir.empty() ? fs::path(".") : layout.dir, ec);
  if (ec) return make_err(KeyringError::storage_failed("Failed to read storage directory: " + os_error_text(ec)));
  const std::string prefix = layout.alias + ".";
  std::vector<std::string> names;
  // increment(ec) is used instead of ++ so that a read error sets ec rather than throwing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // a read error part-way ends the listing with the names found so far
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    // Names too short to hold both the prefix and the suffix are skipped. With prefix "w." and
    // suffix ".blob", "w.seed_1.blob" yields "seed_1", the sanitised name, and "w.master.key" is
    // skipped.
    if (name.size() < prefix.size() + layout.suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - layout.suffix.size(), layout.suffix.size(), layout.suffix) != 0) continue;
    names.push_back(name.substr(prefix.size(), name.size() - prefix.size() - layout.suffix.size()));
  }
  return names;
}

}  // namespace storage
}  // namespace kavro::keyring
