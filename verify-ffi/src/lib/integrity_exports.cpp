// The agent file checks through the C interface: the host hands in a file manifest as JSON and
// an agent root, and gets the check's result back as JSON. The handle is only tested for NULL.
#include <cstring>

#include "ffi_support.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/core/file_integrity/file_checks.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {

enum class CheckKind { Full, Spot, Partial };

// The steps both exports share once their entry line is written.
int32_t run_integrity_check(std::string_view op, KavroVerifyHandle* handle, const uint8_t* manifest_json,
                            size_t manifest_len, const char* agent_root, CheckKind kind, std::uint64_t spot_count,
                            uint8_t** out, size_t* out_len) {
  if (!handle || !manifest_json || !agent_root || !out || !out_len) {
    KLOG_ERROR(kTarget, "{}: invalid arguments", op);
    return InvalidArgument;
  }
  auto manifest = core::deserialize_file_manifest(
      std::string_view(reinterpret_cast<const char*>(manifest_json), manifest_len));
  if (!manifest) {
    KLOG_ERROR(kTarget, "Failed to parse manifest: {}", manifest.error().to_string());
    return SerializationError;
  }
  const std::string_view root(agent_root, std::strlen(agent_root));
  if (!is_valid_utf8(root)) return InvalidArgument;

  const std::filesystem::path root_path(root);
  core::FileCheckResult result;
  switch (kind) {
    case CheckKind::Full: result = core::check_full(*manifest, root_path); break;
    case CheckKind::Spot: result = core::check_spot(*manifest, root_path, spot_count); break;
    case CheckKind::Partial: result = core::check_available(*manifest, root_path); break;
  }
  std::string json;
  try {
    json = core::serialize_agent_integrity_result(result);
  } catch (const std::exception& e) {
    KLOG_ERROR(kTarget, "Failed to serialize integrity result: {}", e.what());
    return SerializationError;
  }
  if (!copy_out(as_bytes(json), out, out_len)) return InternalError;
  return Success;
}

}  // namespace

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_check_agent_integrity(KavroVerifyHandle* handle,
                                                                       const uint8_t* manifest_json,
                                                                       size_t manifest_len, const char* agent_root,
                                                                       uint32_t spot_check, uint8_t** out,
                                                                       size_t* out_len) {
  return guarded("kavro_verify_check_agent_integrity", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_check_agent_integrity called (manifest_len={}, spot_check={})", manifest_len,
               spot_check);
    return run_integrity_check("kavro_verify_check_agent_integrity", handle, manifest_json, manifest_len, agent_root,
                               spot_check == 0 ? CheckKind::Full : CheckKind::Spot, spot_check, out, out_len);
  });
}

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_check_agent_integrity_available(
    KavroVerifyHandle* handle, const uint8_t* manifest_json, size_t manifest_len, const char* agent_root,
    uint8_t partial, uint8_t** out, size_t* out_len) {
  // Hosts calling through a foreign-function interface may hand in any byte for the flag; it is
  // read as a byte and tested against zero once, so the check and the entry line always agree.
  const bool partial_check = partial != 0;
  return guarded("kavro_verify_check_agent_integrity_available", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_check_agent_integrity_available called (manifest_len={}, partial={})",
               manifest_len, partial_check);
    return run_integrity_check("kavro_verify_check_agent_integrity_available", handle, manifest_json, manifest_len,
                               agent_root, partial_check ? CheckKind::Partial : CheckKind::Full, 0, out, out_len);
  });
}
