// The attestation proof: a verifier's challenge signed with the agent identity key, with the
// platform facts and the state of the engine's transparency log.
//
// The export signs any challenge of 32 bytes or more as it stands, with the same key that signs
// the manifest cache's 32-byte digest: it is a signing oracle for that key, as the verifier
// protocol (an Ed25519 signature over the raw challenge bytes) requires.
#include <chrono>

#include <fmt/format.h>

#include "agent_key_custody.hpp"
#include "ffi_support.hpp"
#include "kavro/common/clock.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/keyring/platform.hpp"

using namespace kavro;
using namespace kavro::ffi;

// Returns Success with the JSON proof copied out through copy_out, InvalidArgument for a null
// pointer or a short challenge, InternalError when no public key can be had or the copy fails, and
// RequestFailed when signing fails; guarded wraps the body under the export's name.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_export_attestation(KavroVerifyHandle* handle, const uint8_t* challenge,
                                                                    size_t challenge_len, uint8_t** result_json,
                                                                    size_t* result_len) {
  return guarded("kavro_verify_export_attestation", [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_export_attestation called (challenge_len={})", challenge_len);
    if (!handle || !challenge || !result_json || !result_len) {
      KLOG_ERROR(kTarget, "kavro_verify_export_attestation: invalid arguments");
      return InvalidArgument;
    }
    // Checked after the null checks and before the signer is touched, so a short challenge never
    // causes a key to be generated: 31 bytes is refused, 32 goes on.
    if (challenge_len < 32) {
      KLOG_ERROR(kTarget, "kavro_verify_export_attestation: challenge too short ({} < 32)", challenge_len);
      return InvalidArgument;
    }
    keyring::MutableEd25519Signer& signer = handle->ed25519_signer;
    // Read before any generation, so it only feeds the log line below; the custody facts in the
    // report come from agent_key_custody later.
    const bool wrapped = signer.hardware_available();
    std::string key_type;
    std::optional<crypto::Ed25519PublicKey> pk;
    // A key the signer already holds is reported as "persisted"; otherwise one is generated and
    // reported as "generated", and either way a missing public key ends the call.
    if (signer.has_key()) {
      KLOG_INFO(kTarget, "Using persisted Ed25519 key for attestation");
      pk = signer.get_public_key();
      if (!pk) {
        KLOG_ERROR(kTarget, "Ed25519 key loaded but public key unavailable");
        return InternalError;
      }
      key_type = "persisted";
    } else {
      KLOG_EVENT(log::Level::Info, kTarget, "No persisted key found, generating Ed25519 key for initial attestation",
                 log::Field{"hardware_available", log::num(wrapped)});
      if (auto g = signer.generate_key(); !g) {
        KLOG_ERROR(kTarget, "Failed to generate key: {}", g.error().to_string());
        return InternalError;
      }
      pk = signer.get_public_key();
      if (!pk) {
        KLOG_ERROR(kTarget, "Key generated but public key unavailable");
        return InternalError;
      }
      key_type = "generated";
    }
    // The raw challenge bytes are signed, not their hex form or a digest of them; the hex form
    // only appears in the report.
    auto sig = signer.sign({challenge, challenge_len});
    if (!sig) {
      KLOG_ERROR(kTarget, "Ed25519 signing failed: {}", sig.error().to_string());
      return RequestFailed;
    }
    KLOG_EVENT(log::Level::Info, kTarget, "Attestation signature generated", log::Field{"key_type", log::str(key_type)},
               log::Field{"pubkey_len", log::num(pk->size())}, log::Field{"sig_len", log::num(sig->size())});

    const keyring::PlatformCapabilities caps = keyring::is_tpm_device_present();
    const std::string hardware_type = keyring::hardware_type_name(caps.hardware_type);
    // Asked after any generation above: the key as it is held now.
    const AgentKeyCustody custody = agent_key_custody(signer);
    const bool running_in_vm = custody.running_in_vm;
    const bool hardware_backed = custody.hardware_backed;

    // Without an engine or a transparency log the report carries 64 hex zeros as merkle_root and 0
    // as log_entry_count; root and size are each replaced only when their own read succeeds.
    std::string root_hex(64, '0');
    std::uint64_t log_size = 0;
    if (handle->engine && handle->engine->transparency_log()) {
      const auto& tlog = *handle->engine->transparency_log();
      if (auto root = tlog.root()) root_hex = to_hex(*root);
      if (auto size = tlog.size()) log_size = *size;
    }
    const std::int64_t generated_at = kavro::unix_seconds_now();
    const char* b = hardware_backed ? "true" : "false";
    // Inserted unquoted below as a nested object; without hardware its type is "Software" and
    // hardware_backed is false whatever the custody says.
    const std::string platform_attestation =
        caps.has_hardware
            ? fmt::format(R"({{"arch":"x86_64","hardware_backed":{},"os":"linux","type":"{}"}})", b, hardware_type)
            : std::string(R"({"arch":"x86_64","hardware_backed":false,"os":"linux","type":"Software"})");
    // In fmt a doubled brace is a literal brace, so the eleven {} placeholders take the eleven
    // arguments in order, from challenge through running_in_vm.
    const std::string json = fmt::format(
        R"({{"binary_version":"3.7.0","challenge":"{}","classical_signature":"{}","generated_at":{},)"
        R"("hardware_algorithm":"Ed25519","hardware_backed":{},"hardware_public_key":"{}","hardware_type":"{}",)"
        R"("key_type":"{}","log_entry_count":{},"merkle_root":"{}","platform_attestation":{},)"
        R"("platform_integrity":{{"note":"Platform integrity tokens only available on mobile","type":"not_applicable"}},)"
        R"("pqc_algorithm":"ML-DSA-65","pqc_available":true,"pqc_public_key":"","pqc_signature":"","running_in_vm":{}}})",
        to_hex({challenge, challenge_len}), to_hex(*sig), generated_at, b, to_hex(*pk), hardware_type, key_type,
        log_size, root_hex, platform_attestation, running_in_vm ? "true" : "false");
    // Once signing has succeeded, a failed copy is the only error left, and unlike the other
    // failures it returns without logging.
    if (!copy_out({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, result_json, result_len)) {
      return InternalError;
    }
    return Success;
  });
}
