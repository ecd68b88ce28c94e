// The full attestation through the C interface, and the attestation proof.
//
// kavro_verify_run_attestation blocks its caller on the handle's runtime for at most its 10 s
// deadline plus the completion steps. The run goes in a cancellation scope of its own; when the
// deadline passes first the scope is stopped and the caller goes on at once, without waiting
// for the run: the run logs no further line, its requests in flight and cooldown waits end as
// cancelled, it starts no new request, and a run busy in its local checks ends at its next
// check. It owns its request and context (shared pointers), and its result, should it still
// produce one, is dropped; so whatever is left of it, until its coroutines have unwound or are
// destroyed with the runtime by kavro_verify_destroy, touches nothing of this call's frame.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "agent_key_custody.hpp"
#include "device_attestation_cache.hpp"
#include "ffi_support.hpp"
#include "kavro/common/clock.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/core/cancellation_scope.hpp"
#include "kavro/core/config.hpp"
#include "kavro/core/consensus_validator.hpp"
#include "kavro/core/deadline.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/unified/attestation_run.hpp"
#include "kavro/core/unified/hardware_info.hpp"
#include "kavro/keyring/platform.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {

constexpr std::string_view kOp = "kavro_verify_run_attestation";
constexpr std::chrono::seconds kExportDeadline{10};
constexpr std::size_t kMinChallenge = 32;

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

core::FullAttestationResult export_timeout_result() {
  core::FullAttestationResult r;
  r.valid = false;
  r.level = 0;
  r.level_pending = false;
  r.registry_key_status = "timeout";
  r.sources.dns_us_error = "timeout";
  r.sources.dns_eu_error = "timeout";
  r.sources.https_error = "timeout";
  r.sources.validation_status = "timeout";
  r.diagnostics = fmt::format(
      "TIMEOUT: Attestation did not complete within {}s.\nThis usually indicates the registry server is unreachable.\n",
      kExportDeadline.count());
  r.errors.push_back("Attestation timeout: network unreachable");
  r.timestamp = unix_seconds_now();
  return r;
}

std::shared_ptr<core::AttestationContext> build_context() {
  auto ctx = std::make_shared<core::AttestationContext>();
  ctx->config = core::default_config();
  ctx->validator = core::ConsensusValidator::from_config(ctx->config);
  // A registry client that cannot be built leaves the run without one; it then skips its
  // registry steps.
  auto registry = core::new_fallback_registry_client(ctx->config.https_endpoint,
                                                     core::https::network_settings().registry_fallback_urls(),
                                                     ctx->config.timeout);
  if (registry) ctx->registry.emplace(std::move(registry).value());
  return ctx;
}

// Runs the attestation on a strand of the handle's runtime and waits for it until the deadline.
// nullopt when the deadline passed first; the run has then been called off and is left behind.
// The run's end is stamped where it is produced, under the lock this thread decides under, so
// the verdict rests on that moment alone: a result produced in time counts however late its
// worker gets to hand it over or this thread wakes, and one produced at or after the deadline is
// the time-out.
std::optional<core::FullAttestationResult> run_with_deadline(KavroVerifyHandle& h,
                                                             std::shared_ptr<const core::FullAttestationRequest> request,
                                                             std::shared_ptr<const core::AttestationContext> context) {
  const core::Deadline deadline = core::Deadline::from_now(kExportDeadline);
  const auto scope = core::CancellationScope::create(h.runtime->context().get_executor());
  auto handover = std::make_shared<core::Handover<core::FullAttestationResult>>();
  asio::co_spawn(scope->executor(),
                 core::hand_over_when_done(core::run_attestation_with_timeout(std::move(request), std::move(context)),
                                           handover),
                 asio::bind_cancellation_slot(scope->new_slot(), asio::detached));
  std::optional<core::FullAttestationResult> done;
  try {
    done = handover->wait_until(deadline);
  } catch (...) {  // the run's own failure, or this thread being cancelled: nothing of it goes on
    scope->stop();
    throw;
  }
  if (!done) scope->stop();
  return done;
}

struct KeyFacts {
  std::string key_type;
  std::string fingerprint;
  std::string public_key_hex;
  bool has_valid_signature = true;
};

KeyFacts agent_key_facts(KavroVerifyHandle& h, const std::string& registry_key_status, bool signer_hw_backed) {
  KeyFacts k;
  keyring::MutableEd25519Signer& signer = h.ed25519_signer;
  if (signer.has_key()) {
    k.key_type = std::string(core::key_type_for_registry_status(registry_key_status));
  } else {
    KLOG_EVENT(log::Level::Info, kTarget, "No key found during attestation, generating ephemeral Ed25519 key",
               log::Field{"hardware_available", log::num(signer_hw_backed)});
    if (auto generated = signer.generate_key(); !generated) {
      KLOG_ERROR(kTarget, "Failed to generate ephemeral key: {}", generated.error().to_string());
      k.key_type = "none";
      k.has_valid_signature = false;
      return k;
    }
    k.key_type = "ephemeral";
    if (auto pk = signer.get_public_key()) {
      KLOG_EVENT(log::Level::Info, kTarget, "Ephemeral Ed25519 key generated for attestation",
                 log::Field{"fingerprint", log::str(core::sha256_hex(*pk))});
    }
  }
  if (auto pk = signer.get_public_key()) {
    k.fingerprint = core::sha256_hex(*pk);
    k.public_key_hex = to_hex(*pk);
  }
  return k;
}

// The completion steps that only the export can do: the agent key, the platform, the cached
// device attestation and audit trail, the level and the key report.
void complete_result(KavroVerifyHandle& h, core::FullAttestationResult& r) {
  const KeyFacts key = agent_key_facts(h, r.registry_key_status, h.ed25519_signer.hardware_available());

  const keyring::PlatformCapabilities caps = keyring::is_tpm_device_present();
  const std::string hardware_type = keyring::hardware_type_name(caps.hardware_type);
  // Asked after any generation above: the key as it is held now.
  const AgentKeyCustody custody = agent_key_custody(h.ed25519_signer);
  const bool signer_hw_backed = custody.signer_hw_backed;
  const bool running_in_vm = custody.running_in_vm;
  const bool hardware_backed = custody.hardware_backed;
  KLOG_EVENT(log::Level::Info, kTarget, "Attestation hardware detection",
             log::Field{"signer_hw_backed", log::num(signer_hw_backed)},
             log::Field{"running_in_vm", log::num(running_in_vm)},
             log::Field{"hardware_backed", log::num(hardware_backed)},
             log::Field{"hardware_type", log::str(hardware_type)});
  // The storage the report names is where the agent key is: "TPM" only for a hardware-backed key.
  const std::string storage(
      core::storage_mode_for(hardware_backed ? caps.hardware_type : keyring::HardwareType::SoftwareOnly));

  core::KeyAttestationResult ka;
  ka.key_type = key.key_type;
  ka.hardware_type = hardware_type;
  ka.has_valid_signature = key.has_valid_signature;
  ka.binary_version = "3.7.0";
  ka.running_in_vm = running_in_vm;
  ka.classical_signature = "";
  ka.pqc_available = true;
  ka.hardware_backed = hardware_backed;
  ka.storage_mode = storage;
  ka.ed25519_fingerprint = key.fingerprint;
  ka.mldsa_fingerprint = std::nullopt;
  ka.registry_key_status = r.registry_key_status;
  ka.platform_os = "linux";
  r.key_attestation = std::move(ka);

  const std::optional<DeviceAttestationCache> device = read_device_attestation(h.device_attestation_cache);

  if (!r.audit_trail) {
    if (auto cache = h.audit_trail_cache.read()) {
      if (const auto& cached = **cache) {
        KLOG_INFO(kTarget, "Injecting cached audit trail for L5: valid={}, entries={}", bool_text(cached->valid),
                  cached->total_entries);
        r.audit_trail = *cached;
        ++r.checks_total;
        if (cached->valid) ++r.checks_passed;
      }
    }
  }

  if (device) {
    ++r.checks_total;
    if (device->verified) ++r.checks_passed;
    r.device_attestation = core::DeviceAttestationCheckResult{device->platform, device->verified, device->summary,
                                                              device->detail};
  }

  const bool l1 = r.self_verification && r.self_verification->binary_valid && r.self_verification->functions_valid;
  const bool tpm_platform =
      caps.hardware_type == keyring::HardwareType::TpmDiscrete || caps.hardware_type == keyring::HardwareType::TpmFirmware;
  const unsigned valid_sources = r.sources.valid_sources();
  const bool audit_valid = r.audit_trail && r.audit_trail->valid;
  const bool key_active = r.registry_key_status == "active";
  const bool l2 = device ? l1 && device->verified && !running_in_vm && hardware_backed
                         : l1 && hardware_backed && !running_in_vm && tpm_platform;
  const bool l3 = l2 && valid_sources >= 2;
  bool l4 = false;
  if (r.module_integrity) {
    l4 = l3 && r.module_integrity->valid;
  } else {
    const bool files_ok = r.file_integrity && r.file_integrity->full && r.file_integrity->full->valid;
    const bool python_ok = device ? (r.python_integrity && r.python_integrity->valid)
                                  : (!r.python_integrity || r.python_integrity->valid);
    l4 = l3 && files_ok && python_ok;
  }
  KLOG_EVENT(log::Level::Debug, kTarget, device ? "L5 calculation inputs" : "L5 calculation inputs (desktop)",
             log::Field{"l4_pass", log::num(l4)}, log::Field{"audit_valid", log::num(audit_valid)},
             log::Field{"audit_present", log::num(r.audit_trail.has_value())},
             log::Field{"key_status", log::str(r.registry_key_status)}, log::Field{"key_active", log::num(key_active)});
  r.level = l4 && audit_valid && key_active ? 5 : l4 ? 4 : l3 ? 3 : l2 ? 2 : l1 ? 1 : 0;
  r.valid = r.checks_passed == r.checks_total && r.errors.empty();
  r.level_pending = false;
  if (!device) {
    if (tpm_platform && hardware_backed) {
      KLOG_INFO(kTarget, "Desktop level calculated: L1={}, L2={} (TPM), L3={} (sources={}), level={}", bool_text(l1),
                bool_text(l2), bool_text(l3), valid_sources, unsigned{r.level});
    } else {
      KLOG_INFO(kTarget, "Desktop software-only: L1={}, level={}", bool_text(l1), unsigned{r.level});
    }
  }

  std::string prefix = "=== KEY ATTESTATION ===\n";
  prefix += fmt::format("Key type: {} ({})\n", key.key_type, hardware_backed ? "hardware-backed" : "software");
  prefix += fmt::format("Storage: {}\n", storage);
  prefix += fmt::format("Ed25519 fingerprint: {}\n", key.fingerprint.empty() ? std::string("N/A") : key.fingerprint);
  prefix += fmt::format("Public key: {}...\n\n", std::string_view(key.public_key_hex).substr(0, 16));
  r.diagnostics = prefix + r.diagnostics;

  KLOG_EVENT(log::Level::Info, kTarget, "Unified attestation complete", log::Field{"valid", log::num(r.valid)},
             log::Field{"level", log::num(unsigned{r.level})}, log::Field{"level_pending", log::num(r.level_pending)},
             log::Field{"checks_passed", log::num(r.checks_passed)}, log::Field{"checks_total", log::num(r.checks_total)},
             log::Field{"key_type", log::str(key.key_type)}, log::Field{"hardware_backed", log::num(hardware_backed)},
             log::Field{"ed25519_fingerprint", log::str(key.fingerprint)});
}

}  // namespace

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_run_attestation(KavroVerifyHandle* handle, const uint8_t* request_json,
                                                                 size_t request_len, uint8_t** result_json,
                                                                 size_t* result_len) {
  return guarded(kOp, [&]() -> int32_t {
    KLOG_DEBUG(kTarget, "kavro_verify_run_attestation called (request_len={})", request_len);
    if (!handle || !request_json || !result_json || !result_len) {
      KLOG_ERROR(kTarget, "kavro_verify_run_attestation: invalid arguments");
      return InvalidArgument;
    }
    KavroVerifyHandle& h = *handle;
    // A thread that drives the handle's runtime (a worker, or a log callback fired while another
    // export waits on it) could be the one the run needs: waiting there could never end.
    if (h.runtime->on_worker_thread()) {
      KLOG_ERROR(kTarget, "{}: called from inside the handle's runtime (a worker thread or a log callback); refusing to block",
                 kOp);
      return InternalError;
    }

    AttestationRunningGuard running;
    KLOG_INFO(kTarget, "ATTESTATION_RUNNING flag set to true");

    const std::string_view text(reinterpret_cast<const char*>(request_json), request_len);
    if (auto bad = utf8_error_text(text)) {
      KLOG_ERROR(kTarget, "kavro_verify_run_attestation: invalid UTF-8: {}", *bad);
      return InvalidArgument;
    }
    auto parsed = core::deserialize_full_attestation_request(text);
    if (!parsed) {
      KLOG_ERROR(kTarget, "kavro_verify_run_attestation: invalid JSON: {}", parsed.error().to_string());
      return SerializationError;
    }
    auto request = std::make_shared<core::FullAttestationRequest>(std::move(parsed).value());
    if (request->challenge.size() < kMinChallenge) {
      KLOG_ERROR(kTarget, "kavro_verify_run_attestation: challenge too short ({} < 32)", request->challenge.size());
      return InvalidArgument;
    }
    if (!request->key_fingerprint && h.ed25519_signer.has_key()) {
      if (auto pk = h.ed25519_signer.get_public_key()) {
        request->key_fingerprint = core::sha256_hex(*pk);
        KLOG_INFO(kTarget, "Auto-populating key_fingerprint from ed25519_signer: {}", *request->key_fingerprint);
      }
    }

    std::shared_ptr<const core::AttestationContext> context = build_context();
    std::optional<std::optional<core::FullAttestationResult>> outcome =
        h.runtime->block_on([&] { return run_with_deadline(h, request, context); });
    if (!outcome) {  // entered the runtime meanwhile; cannot happen after the check above
      KLOG_ERROR(kTarget, "{}: called from inside the handle's runtime (a worker thread or a log callback); refusing to block",
                 kOp);
      return InternalError;
    }
    core::FullAttestationResult result;
    if (*outcome) {
      result = std::move(**outcome);
    } else {
      KLOG_ERROR(kTarget, "kavro_verify_run_attestation: TIMEOUT after {}s - network unreachable", kExportDeadline.count());
      result = export_timeout_result();
    }

    complete_result(h, result);

    const std::string json = core::serialize_full_attestation_result(result);
    if (!copy_out({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, result_json, result_len)) {
      KLOG_ERROR(kTarget, "kavro_verify_run_attestation: malloc failed");
      return InternalError;
    }
    return Success;
  });
}
