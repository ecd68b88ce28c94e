/*
 * Picks the signer that holds a key alias: the hardware path when the platform reports hardware,
 * otherwise a software signer kept under the default data directory. create_platform_signer probes
 * the capabilities and hands off to create_hardware_signer with require_hardware false, which
 * probes again, tries the TPM and falls back to create_software_signer. Both software paths open
 * the signer through share, which turns the owned SoftwareSigner into a SharedSigner.
 */
#include "kavro/keyring/factory.hpp"

#include "kavro/common/log.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/software_signer.hpp"

namespace kavro::keyring {
namespace {

constexpr std::string_view kPlatformTarget = "kavro_keyring";
constexpr std::string_view kFactoryTarget = "kavro_keyring::platform::factory";

log::Field hardware_type_field(HardwareType t) { return {"hardware_type", log::display(hardware_type_name(t))}; }

// Passes an error through unchanged and moves a successful unique_ptr into a SharedSigner, so
// callers return one result type for every branch.
Result<SharedSigner, KeyringError> share(Result<std::unique_ptr<SoftwareSigner>, KeyringError> r) {
  if (!r) return make_err(std::move(r).error());
  return SharedSigner(std::move(r).value());
}

}  // namespace

Result<SharedSigner, KeyringError> create_platform_signer(const std::string& alias) {
  const PlatformCapabilities caps = is_tpm_device_present();
  KLOG_EVENT(log::Level::Info, kPlatformTarget, "Platform signer: detected capabilities",
             hardware_type_field(caps.hardware_type), log::Field{"has_hardware", log::num(caps.has_hardware)});
  if (caps.has_hardware) {
    KLOG_INFO(kPlatformTarget, "Platform signer: attempting hardware signer (alias={})", alias);
    // require_hardware is false here, so a failed TPM start still ends in a software signer rather
    // than an error.
    return create_hardware_signer(alias, false);
  }
  KLOG_WARN(kPlatformTarget, "Platform signer: no hardware available, using software signer.");
  return share(open_software_signer(alias, default_data_dir()));
}

Result<SharedSigner, KeyringError> create_hardware_signer(const std::string& alias, bool require_hardware) {
  const PlatformCapabilities caps = is_tpm_device_present();
  KLOG_EVENT(log::Level::Info, kFactoryTarget, "create_hardware_signer: starting", hardware_type_field(caps.hardware_type),
             log::Field{"has_hardware", log::num(caps.has_hardware)},
             log::Field{"require_hardware", log::num(require_hardware)});
  // Refuses early only when hardware is both required and absent; a present but failing TPM is
  // handled by the fallback below.
  if (require_hardware && !caps.has_hardware)
    return make_err(KeyringError::hardware_not_available("Hardware security module required but not available"));

  SharedSigner signer;
  if (caps.has_hardware) {
    auto tpm = create_tpm_signer(alias);
    if (tpm) {
      KLOG_INFO(kFactoryTarget, "Using TPM signer for hardware security");
      signer = std::move(tpm).value();
    } else {
      KLOG_WARN(kFactoryTarget, "TPM initialization failed ({}), falling back to software signer",
                tpm.error().to_string());
      // With require_hardware true this call always fails with hardware_not_available, so a TPM
      // that fails to start is reported as an error instead of silently falling back.
      auto sw = create_software_signer(alias, require_hardware);
      if (!sw) return sw;
      signer = std::move(sw).value();
    }
  } else {
    auto sw = create_software_signer(alias, require_hardware);
    if (!sw) return sw;
    signer = std::move(sw).value();
  }

  // Logs where the chosen signer keeps its key; disk_path prints as None or as Some with the
  // quoted path.
  const StorageDescriptor descriptor = signer->storage_descriptor();
  const auto disk = descriptor.disk_path();
  KLOG_EVENT(log::Level::Info, kFactoryTarget, "create_hardware_signer: storage descriptor declared",
             log::Field{"alias", log::str(signer->key_alias())}, hardware_type_field(signer->hardware_type()),
             log::Field{"descriptor", log::display(descriptor.to_display())},
             log::Field{"is_hardware_backed", log::num(descriptor.is_hardware_backed())},
             log::Field{"disk_path", log::display(disk ? "Some(" + log::debug_quote(disk->string()) + ")" : "None")});
  return signer;
}

Result<SharedSigner, KeyringError> create_software_signer(const std::string& alias, bool require_hardware) {
  // Refused outright when hardware was required, because this path can only give a software key.
  if (require_hardware)
    return make_err(KeyringError::hardware_not_available("No hardware security module available on this platform"));
  const auto key_dir = default_data_dir();
  KLOG_EVENT(log::Level::Info, kFactoryTarget, "Using software signer (no hardware security module)",
             log::Field{"key_dir", log::str(key_dir.string())});
  return share(open_software_signer(alias, key_dir));
}

}  // namespace kavro::keyring
