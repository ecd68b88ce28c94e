/*
 * Turns a HardwareInfo into one JSON object through json::Writer, with the keys in a fixed order.
 * Absent optionals are written as null rather than left out. Each limitation is written through
 * std::visit with WriteLimitation: variants without fields become a bare string, the others a
 * single-key object wrapping their fields, with SocAdvisory nested inside VulnerableSoC. Every
 * begin_object and begin_array call is matched by its end call before out is returned.
 */
#include "kavro/core/json/writer.hpp"
#include "kavro/core/unified/hardware_info.hpp"

namespace kavro::core {
namespace {

// The key is always written, so consumers see every field and can tell absence from an empty
// string.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v); else w.null();
}

void write_advisory(json::Writer& w, const SocAdvisory& a) {
  w.begin_object();
  w.key("cve");
  w.string(a.cve);
  w.key("title");
  w.string(a.title);
  w.key("impact");
  w.string(a.impact);
  w.key("software_patchable");
  w.boolean(a.software_patchable);
  optional_text(w, "min_patch_level", a.min_patch_level);
  w.end_object();
}

// Variants without fields are their name; the others an object keyed by the name.
struct WriteLimitation {
  // Holds a reference, so the Writer must outlive each visit; serialize_hardware_info creates a
  // fresh WriteLimitation per element around its own Writer.
  json::Writer& w;
  void operator()(const Emulator&) const { w.string("Emulator"); }
  void operator()(const RootedDevice&) const { w.string("RootedDevice"); }
  void operator()(const UnlockedBootloader&) const { w.string("UnlockedBootloader"); }
  void operator()(const VulnerableSoC& v) const {
    w.begin_object();
    w.key("VulnerableSoC");
    w.begin_object();
    w.key("manufacturer");
    w.string(v.manufacturer);
    w.key("advisory");
    write_advisory(w, v.advisory);
    w.end_object();
    w.end_object();
  }
  void operator()(const WeakTEE& t) const {
    w.begin_object();
    w.key("WeakTEE");
    w.begin_object();
    w.key("reason");
    w.string(t.reason);
    w.end_object();
    w.end_object();
  }
  // For example, {"OutdatedPatchLevel":{"current":"2025-06-01","minimum_required":"2025-09-01"}},
  // while Emulator is written as just "Emulator".
  void operator()(const OutdatedPatchLevel& o) const {
    w.begin_object();
    w.key("OutdatedPatchLevel");
    w.begin_object();
    w.key("current");
    w.string(o.current);
    w.key("minimum_required");
    w.string(o.minimum_required);
    w.end_object();
    w.end_object();
  }
};

}  // namespace

std::string serialize_hardware_info(const HardwareInfo& info) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("platform");
  w.string(info.platform);
  optional_text(w, "soc_manufacturer", info.soc_manufacturer);
  optional_text(w, "soc_model", info.soc_model);
  optional_text(w, "security_patch_level", info.security_patch_level);
  w.key("is_emulator");
  w.boolean(info.is_emulator);
  w.key("is_suspicious_emulator");
  w.boolean(info.is_suspicious_emulator);
  w.key("bootloader_unlocked");
  // The bootloader state has three values: true, false, or null when it is unknown.
  if (info.bootloader_unlocked) w.boolean(*info.bootloader_unlocked); else w.null();
  optional_text(w, "tee_implementation", info.tee_implementation);
  w.key("is_rooted");
  w.boolean(info.is_rooted);
  w.key("limitations");
  w.begin_array();
  // Limitations keep their order in info, each as one array element.
  for (const auto& l : info.limitations) std::visit(WriteLimitation{w}, l);
  w.end_array();
  w.key("hardware_trust_degraded");
  w.boolean(info.hardware_trust_degraded);
  optional_text(w, "trust_degradation_reason", info.trust_degradation_reason);
  w.end_object();
  return out;
}

}  // namespace kavro::core
