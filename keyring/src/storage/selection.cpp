/*
 * Chooses the blob store for an alias: the TPM-backed store when a TPM is detected and the store
 * opens, otherwise the software store. A TPM open failure is logged as a warning and falls through
 * to software.
 */
#include "blob_files.hpp"
#include "kavro/common/log.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/secure_blob_storage.hpp"
#include "kavro/keyring/software_blob_storage.hpp"
#include "kavro/keyring/tpm_blob_storage.hpp"

namespace kavro::keyring {

// The texts name wallet seeds on every path, also when the caller is the named-key storage:
// log readers match them as they are.
Result<std::unique_ptr<SecureBlobStorage>, KeyringError> create_secure_blob_storage(
    const std::filesystem::path& storage_dir, const std::string& alias) {
  const log::Field alias_field{"alias", log::str(alias)};
  if (detect_tpm().present) {
    auto tpm = TpmSecureBlobStorage::open(storage_dir, alias);
    if (tpm) {
      KLOG_EVENT(log::Level::Info, storage::kStorageTarget, "Using TPM-backed secure storage for wallet seeds",
                 alias_field);
      return std::unique_ptr<SecureBlobStorage>(std::move(tpm).value());
    }
    KLOG_EVENT(log::Level::Warn, storage::kStorageTarget, "TPM storage initialization failed, falling back to software",
               alias_field, log::Field{"error", log::display(tpm.error().to_string())});
  }
  KLOG_EVENT(log::Level::Info, storage::kStorageTarget, "Using software-only secure storage for wallet seeds",
             alias_field);
  // The software store is opened only after the TPM path was skipped or failed. Its error has no
  // further fallback and goes back to the caller as is.
  auto sw = SoftwareSecureBlobStorage::open(storage_dir, alias);
  if (!sw) return make_err(std::move(sw).error());
  return std::unique_ptr<SecureBlobStorage>(std::move(sw).value());
}

}  // namespace kavro::keyring
