/*
 * Turns the keyring's hardware-type and scope enumerations into fixed names, and renders a
 * StorageDescriptor, a variant over four storage kinds, for display, as JSON, and for path and
 * hardware queries. The display and JSON forms are built separately: display quotes text through
 * log::debug_quote, while JSON escapes text through append_json_string and rejects paths that are
 * not valid UTF-8.
 */
#include "kavro/keyring/signer.hpp"

#include "kavro/common/json_text.hpp"
#include "kavro/common/log.hpp"

namespace kavro::keyring {

const char* hardware_type_name(HardwareType t) noexcept {
  switch (t) {
    case HardwareType::AndroidKeystore: return "AndroidKeystore";
    case HardwareType::AndroidStrongbox: return "AndroidStrongbox";
    case HardwareType::IosSecureEnclave: return "IosSecureEnclave";
    case HardwareType::TpmDiscrete: return "TpmDiscrete";
    case HardwareType::TpmFirmware: return "TpmFirmware";
    case HardwareType::IntelSgx: return "IntelSgx";
    case HardwareType::SoftwareOnly: return "SoftwareOnly";
    case HardwareType::AwsCloudHsm: return "AwsCloudHsm";
    case HardwareType::AzureHsm: return "AzureHsm";
    case HardwareType::GcpCloudHsm: return "GcpCloudHsm";
    case HardwareType::YubiHsm: return "YubiHsm";
    case HardwareType::MacOsSecureEnclave: return "MacOsSecureEnclave";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to
  // HardwareType; it is reported as SoftwareOnly rather than as an empty or null name.
  return "SoftwareOnly";
}

const char* keyring_scope_name(KeyringScope s) noexcept {
  switch (s) {
    case KeyringScope::User: return "User";
    case KeyringScope::System: return "System";
    case KeyringScope::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Lowercase names for the JSON form; keyring_scope_name gives the capitalised names used by
// to_display.
const char* keyring_scope_json_name(KeyringScope s) noexcept {
  switch (s) {
    case KeyringScope::User: return "user";
    case KeyringScope::System: return "system";
    case KeyringScope::Unknown: return "unknown";
  }
  return "unknown";
}

bool StorageDescriptor::is_hardware_backed() const noexcept { return std::holds_alternative<Hardware>(value); }

// Hardware gives its optional blob path, which may itself be absent; SoftwareFile gives its path;
// SoftwareOsKeyring and InMemory have no file and give nullopt.
std::optional<std::filesystem::path> StorageDescriptor::disk_path() const {
  if (const auto* h = std::get_if<Hardware>(&value)) return h->blob_path;
  if (const auto* f = std::get_if<SoftwareFile>(&value)) return f->path;
  return std::nullopt;
}

std::string StorageDescriptor::to_display() const {
  struct Visitor {
    std::string operator()(const Hardware& h) const {
      // A Hardware entry without a blob path prints, for example, Hardware { hardware_type:
      // TpmDiscrete, blob_path: None }.
      std::string blob = h.blob_path ? "Some(" + log::debug_quote(h.blob_path->string()) + ")" : "None";
      return std::string("Hardware { hardware_type: ") + hardware_type_name(h.hardware_type) + ", blob_path: " + blob +
             " }";
    }
    std::string operator()(const SoftwareFile& f) const {
      return "SoftwareFile { path: " + log::debug_quote(f.path.string()) + " }";
    }
    std::string operator()(const SoftwareOsKeyring& k) const {
      return "SoftwareOsKeyring { backend: " + log::debug_quote(k.backend) + ", scope: " + keyring_scope_name(k.scope) +
             " }";
    }
    std::string operator()(const InMemory&) const { return "InMemory"; }
  };
  return std::visit(Visitor{}, value);
}

Result<std::string, std::string> StorageDescriptor::to_json() const {
  constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";
  std::string out;
  if (const auto* h = std::get_if<Hardware>(&value)) {
    out = std::string("{\"kind\":\"hardware\",\"hardware_type\":\"") + hardware_type_name(h->hardware_type) +
          "\",\"blob_path\":";
    // The path is checked as UTF-8 before it is escaped, so a non-UTF-8 path fails the whole call
    // instead of producing broken JSON; an absent path is written as null.
    if (h->blob_path) {
      const std::string p = h->blob_path->string();
      if (!is_valid_utf8(p)) return make_err(std::string(kBadPath));
      append_json_string(out, p);
    } else {
      out += "null";
    }
    out += '}';
  } else if (const auto* f = std::get_if<SoftwareFile>(&value)) {
    const std::string p = f->path.string();
    if (!is_valid_utf8(p)) return make_err(std::string(kBadPath));
    out = "{\"kind\":\"software_file\",\"path\":";
    append_json_string(out, p);
    out += '}';
  } else if (const auto* k = std::get_if<SoftwareOsKeyring>(&value)) {
    out = "{\"kind\":\"software_os_keyring\",\"backend\":";
    append_json_string(out, k->backend);
    // The scope name is one of three fixed lowercase words and goes in without escaping, while
    // backend is free text and goes through append_json_string, giving for example
    // {"kind":"software_os_keyring","backend":"x","scope":"user"}.
    out += ",\"scope\":\"";
    out += keyring_scope_json_name(k->scope);
    out += "\"}";
  } else {
    out = "{\"kind\":\"in_memory\"}";
  }
  return out;
}

}  // namespace kavro::keyring
