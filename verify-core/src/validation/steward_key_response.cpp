/*
 * Converts steward-key responses and stored records into the SourceKey form that consensus
 * compares, and checks a response's PQC key against its fingerprint. check_pqc_fingerprint decodes
 * the base64 key, takes its SHA-256 and compares it in constant time with the fingerprint's hex
 * digits, any "sha256:" label removed. source_key_from_response does no such check.
 */
#include "kavro/core/validation/steward_key_response.hpp"

#include <fmt/format.h>

#include "kavro/common/base64.hpp"
#include "kavro/common/log.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/dns/text_decoders.hpp"

namespace kavro::core {

namespace {

constexpr std::string_view kTarget = "kavro_verify_core::https";

std::string_view without_sha256_prefix(std::string_view fp) {
  if (fp.size() >= 7 && fp.starts_with("sha256:")) fp.remove_prefix(7);
  return fp;
}

}  // namespace

Result<void, VerifyError> check_pqc_fingerprint(const PqcKeyInfo& pqc) {
  auto key = base64_decode(pqc.key);
  if (!key) return make_err(VerifyError::https_error(fmt::format("Invalid base64 in PQC key: {}", key.error())));
  const auto digest = sha256(*key);
  auto fp = decode_hex_digits(without_sha256_prefix(pqc.fingerprint));
  if (!fp) return make_err(VerifyError::https_error(fmt::format("Invalid fingerprint hex: {}", fp.error())));
  if (!constant_time_bytes_equal(*fp, digest))
    return make_err(VerifyError::https_error("PQC key fingerprint mismatch - possible tampering"));
  KLOG_DEBUG(kTarget, "PQC key fingerprint verified");
  return {};
}

SourceKey source_key_from_response(const StewardKeyResponse& response) {
  SourceKey key;
  // A decode failure leaves the field empty instead of failing; in keys_agree an empty field
  // agrees only with another empty one.
  if (auto ed = base64_decode(response.classical.key)) key.ed25519_key = std::move(ed).value();
  if (auto fp = decode_hex_digits(without_sha256_prefix(response.pqc.fingerprint))) key.pqc_fingerprint = std::move(fp).value();
  key.revision = response.revision;
  return key;
}

SourceKey source_key_from_record(const StewardRecord& record) {
  return SourceKey{record.ed25519_key, record.pqc_fingerprint, record.revision};
}

}  // namespace kavro::core
