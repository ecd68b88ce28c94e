// The signer interface and the key-custody vocabulary every key-holding part shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/keyring/errors.hpp"

namespace kavro::keyring {

using Bytes = std::vector<std::uint8_t>;

enum class HardwareType : std::uint8_t {
  AndroidKeystore = 1,
  AndroidStrongbox = 2,
  IosSecureEnclave = 3,
  TpmDiscrete = 4,
  TpmFirmware = 5,
  IntelSgx = 6,
  SoftwareOnly = 7,
  AwsCloudHsm = 8,
  AzureHsm = 9,
  GcpCloudHsm = 10,
  YubiHsm = 11,
  MacOsSecureEnclave = 12,
};
const char* hardware_type_name(HardwareType t) noexcept;

enum class KeyringScope : std::uint8_t { User = 0, System = 1, Unknown = 2 };
const char* keyring_scope_name(KeyringScope s) noexcept;        // "User"
const char* keyring_scope_json_name(KeyringScope s) noexcept;   // "user"

struct StorageDescriptor {
  struct Hardware {
    HardwareType hardware_type;
    std::optional<std::filesystem::path> blob_path;
  };
  struct SoftwareFile {
    std::filesystem::path path;
  };
  struct SoftwareOsKeyring {
    std::string backend;
    KeyringScope scope;
  };
  struct InMemory {};

  std::variant<Hardware, SoftwareFile, SoftwareOsKeyring, InMemory> value;

  bool is_hardware_backed() const noexcept;
  std::optional<std::filesystem::path> disk_path() const;
  // Text form for log lines: Hardware { hardware_type: TpmDiscrete, blob_path: None }.
  std::string to_display() const;
  // JSON form tagged by "kind" first; fails with "path contains invalid UTF-8 characters".
  Result<std::string, std::string> to_json() const;
};

struct PcrValue {
  std::uint8_t index;
  Bytes digest;
};

struct TpmQuote {
  Bytes quoted;
  Bytes signature;  // r || s, 64 bytes
  std::uint8_t pcr_selection = 0xFF;
  Bytes qualifying_data;
  std::optional<std::vector<PcrValue>> pcr_values;
  std::uint64_t timestamp = 0;
};

struct PlatformAttestation {
  struct Android {
    std::vector<Bytes> key_attestation_chain;
    std::optional<std::string> play_integrity_token;
    bool strongbox_backed = false;
  };
  struct Ios {
    bool secure_enclave = false;
    std::optional<Bytes> app_attest;
    std::optional<Bytes> device_check_token;
  };
  struct Tpm {
    std::string tpm_version;
    std::string manufacturer;
    bool discrete = false;
    std::optional<TpmQuote> quote;
    std::optional<Bytes> ek_cert;
    std::optional<Bytes> ak_public_key;
  };
  struct Software {
    std::string key_derivation;
    std::string storage;
    std::string security_warning;
  };
  std::variant<Android, Ios, Tpm, Software> value;
};

struct KeyGenConfig {
  std::string alias;
  bool require_hardware = false;
};

// The platform signer. Operations that the design calls asynchronous are plain blocking calls
// here; callers that must not block a host thread run them on the handle's runtime. Every
// operation may run concurrently with any other on the same signer.
class HardwareSigner {
 public:
  virtual ~HardwareSigner() = default;

  virtual ClassicalAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  // 65-byte uncompressed SEC1 point of the P-256 public key.
  virtual Result<Bytes, KeyringError> public_key() const = 0;
  // 64-byte r || s ECDSA P-256 signature over SHA-256(data).
  virtual Result<Bytes, KeyringError> sign(const Bytes& data) const = 0;
  virtual Result<PlatformAttestation, KeyringError> attestation() const = 0;
  virtual Result<PlatformAttestation, KeyringError> attestation_with_challenge(const Bytes& challenge) const = 0;
  virtual Result<void, KeyringError> generate_key(const KeyGenConfig& config) const = 0;
  virtual Result<bool, KeyringError> key_exists(const std::string& alias) const = 0;
  virtual Result<void, KeyringError> delete_key(const std::string& alias) const = 0;
  virtual const std::string& key_alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

}  // namespace kavro::keyring
