#include "blob_files.hpp"
#include "kavro/common/log.hpp"
#include "kavro/keyring/secure_blob_storage.hpp"
#include "kavro/keyring/software_blob_storage.hpp"

namespace kavro::keyring {

// The texts name wallet seeds on every path, also when the caller is the named-key storage:
// log readers match them as they are.
Result<std::unique_ptr<SecureBlobStorage>, KeyringError> create_secure_blob_storage(
    const std::filesystem::path& storage_dir, const std::string& alias) {
  KLOG_EVENT(log::Level::Info, storage::kStorageTarget, "Using software-only secure storage for wallet seeds",
             log::Field{"alias", log::str(alias)});
  auto sw = SoftwareSecureBlobStorage::open(storage_dir, alias);
  if (!sw) return make_err(std::move(sw).error());
  return std::unique_ptr<SecureBlobStorage>(std::move(sw).value());
}

}  // namespace kavro::keyring
