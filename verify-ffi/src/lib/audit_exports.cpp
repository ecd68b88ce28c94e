// Audit-trail verification for the host: the database, optionally cross-checked with its
// JSON Lines mirror. Every outcome of the verification itself comes back inside the JSON.
#include <optional>
#include <string>

#include "ffi_support.hpp"
#include "kavro/common/json_text.hpp"
#include "kavro/core/audit/audit_records_json.hpp"
#include "kavro/core/audit/audit_trail.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {

// Where the first invalid UTF-8 sequence starts, in the words the host sees in the log.
std::string utf8_error_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = p[i];
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                                 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    if (len > 1 && !is_valid_utf8(s.substr(i, std::min(len, s.size() - i)))) {
      // A valid prefix cut off by the end of the text is incomplete; anything else is invalid.
      std::size_t good = 1;
      while (good < len && i + good < s.size() && (p[i + good] & 0xC0) == 0x80) ++good;
      if (i + good == s.size() && good < len) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
    }
    i += len;
  }
  return "invalid utf-8";
}

// An optional text argument: NULL and "" both mean absent. nullopt with `bad` set means the
// text is not UTF-8.
std::optional<std::string> optional_text(const char* p, std::optional<std::string>& bad) {
  if (!p || !*p) return std::nullopt;
  const std::string_view v(p);
  if (!is_valid_utf8(v)) {
    bad = utf8_error_text(v);
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_audit_trail(KavroVerifyHandle* handle, const char* db_path,
                                                             const char* jsonl_path, const char* portal_key_id,
                                                             uint8_t** out, size_t* out_len) {
  return guarded("kavro_verify_audit_trail", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_audit_trail called");
    if (!handle || !db_path || !out || !out_len) {
      KLOG_ERROR(kTarget, "kavro_verify_audit_trail: invalid arguments (db_path or result pointers null)");
      return InvalidArgument;
    }
    const std::string db(db_path);
    if (!is_valid_utf8(db)) {
      KLOG_ERROR(kTarget, "kavro_verify_audit_trail: invalid db_path UTF-8: {}", utf8_error_text(db));
      return InvalidArgument;
    }
    std::optional<std::string> bad;
    const auto jsonl = optional_text(jsonl_path, bad);
    if (bad) {
      KLOG_ERROR(kTarget, "kavro_verify_audit_trail: invalid jsonl_path UTF-8: {}", *bad);
      return InvalidArgument;
    }
    const auto portal_key = optional_text(portal_key_id, bad);
    if (bad) {
      KLOG_ERROR(kTarget, "kavro_verify_audit_trail: invalid portal_key_id UTF-8: {}", *bad);
      return InvalidArgument;
    }
    KLOG_INFO(kTarget, "Verifying audit trail: db={}, jsonl={}, portal_key={}", db,
              log::debug_option(jsonl ? &*jsonl : nullptr), log::debug_option(portal_key ? &*portal_key : nullptr));

    auto verified = jsonl ? core::verify_audit_full(db, *jsonl, portal_key) : core::verify_audit_database(db, portal_key);
    core::AuditVerificationResult result;
    if (verified) {
      result = std::move(verified).value();
    } else {
      KLOG_ERROR(kTarget, "kavro_verify_audit_trail: verification failed: {}", verified.error().to_string());
      result = core::audit_failure_result(verified.error());
    }

    // The cache is replaced before the JSON is written, so the attestation sees this result
    // even when handing it back to the host fails below.
    if (auto cache = handle->audit_trail_cache.write()) {
      **cache = result;
      KLOG_INFO(kTarget, "Audit trail cached for L5: valid={}, entries={}", result.valid, result.total_entries);
    }

    std::string json;
    try {
      json.reserve(128);
      core::append_audit_verification_result_json(json, result);
    } catch (const std::bad_alloc&) {
      KLOG_ERROR(kTarget, "kavro_verify_audit_trail: JSON serialization failed: {}", "out of memory");
      return SerializationError;
    }
    if (!copy_out(as_bytes(json), out, out_len)) {
      KLOG_ERROR(kTarget, "kavro_verify_audit_trail: malloc failed");
      return InternalError;
    }
    KLOG_INFO(kTarget, "Audit verification complete: valid={}, entries={}", result.valid, result.total_entries);
    return Success;
  });
}
