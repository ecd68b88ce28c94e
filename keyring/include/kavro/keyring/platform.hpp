// Where keys live by default, and what the machine offers for holding them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kavro/keyring/signer.hpp"

namespace kavro::keyring {

// The user data directory: $XDG_DATA_HOME when absolute, else <home>/.local/share
// (home from $HOME when non-empty, else the password database); nullopt when neither exists.
std::optional<std::filesystem::path> user_data_dir();

// $KAVRO_DATA_DIR when set to valid UTF-8 (even empty), else <user data>/kavro-verify, else ".".
std::filesystem::path default_data_dir();

struct PlatformCapabilities {
  bool has_hardware = false;
  HardwareType hardware_type = HardwareType::SoftwareOnly;
};

struct TpmDetection {
  bool present = false;
  bool is_discrete = false;
};

PlatformCapabilities is_tpm_device_present();
TpmDetection detect_tpm();
std::optional<std::string> read_tpm_sysfs_info();

// The device node the TPM context opens: "/dev/tpmrm0" when its metadata can be read, else
// "/dev/tpm0" (both below the platform root set for tests).
std::filesystem::path tpm_device_path(const char* node);

namespace testing {
// Prefixes every TPM device node and sysfs path with `root` (empty restores the real paths).
// For tests only; not reachable through the C interface.
void set_platform_root(std::filesystem::path root);
}  // namespace testing

}  // namespace kavro::keyring
