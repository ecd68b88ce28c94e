// The full attestation run: the network phase, then the local checks in their fixed order.
#include "kavro/core/unified/attestation_run.hpp"

#include "kavro/common/clock.hpp"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "kavro/common/log.hpp"
#include "kavro/core/audit/audit_chain.hpp"
#include "kavro/core/cancellation_scope.hpp"
#include "kavro/core/deadline.hpp"
#include "kavro/core/unified/attestation_report.hpp"
#include "kavro/core/unified/module_checks.hpp"

namespace kavro::core {

// The library's steward-key validation (steward_key_validation.cpp).
asio::awaitable<ValidationResult> library_steward_key_validation(const ConsensusValidator& validator);

namespace {

// Every log line in this file goes under this one target, so the step and phase lines of a run can
// be filtered together.
constexpr std::string_view kT = kUnifiedTarget;

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// Milliseconds since start, truncated toward zero by duration_cast (e.g. 1999 µs gives 1). A
// negative difference would wrap in the unsigned cast, so it is clamped to 0 instead.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- phase 1 steps (their starting and skip lines are logged by the phase, in order) ------

asio::awaitable<std::optional<BuildRecord>> fetch_build_record(std::shared_ptr<const AttestationContext> context,
                                                               std::string project, std::string version) {
  // A failed lookup is logged here and then turned into nullopt. That is the same value the skip
  // path yields, so later steps cannot tell a failed fetch from a skipped one.
  auto r = co_await context->registry->get_build_by_version_with_fallback(std::move(project), std::move(version));
  if (!r) {
    KLOG_WARN(kT, "VERIFY STEP 3/5 COMPLETE: FAILED ({})", r.error().to_string());
    co_return std::nullopt;
  }
  KLOG_INFO(kT, "VERIFY STEP 3/5 COMPLETE: OK ({} files)", r->file_manifest_json.files().size());
  co_return std::move(r).value();
}

// Gives the skip branch an awaitable of the same type as fetch_build_record, so the three-way &&
// below has fixed operand types whether or not the fetch runs.
asio::awaitable<std::optional<BuildRecord>> no_build_record() { co_return std::nullopt; }

asio::awaitable<ValidationResult> validate_sources(std::shared_ptr<const AttestationContext> context) {
  // Kept out of a conditional expression: GCC 12 mishandles co_await inside one.
  ValidationResult v;
  // An injected validate function in the context takes precedence; without one the library's
  // steward-key validation runs against the same validator.
  if (context->validate) {
    v = co_await context->validate(context->validator);
  } else {
    v = co_await library_steward_key_validation(context->validator);
  }
  // Checked before the completion line, so a run called off during validation logs nothing for
  // step 4.
  co_await end_if_cancelled();
  // The unsigned{} on the first term makes the whole sum unsigned. For example, US reachable, EU
  // not and HTTPS reachable gives 1+0+1 = 2, logged as "2/3".
  const unsigned reachable = unsigned{v.dns_us_reachable} + v.dns_eu_reachable + v.https_reachable;
  KLOG_INFO(kT, "VERIFY STEP 4/5 COMPLETE: {}/3 sources reachable", reachable);
  co_return v;
}

asio::awaitable<std::string> fetch_key_status(std::shared_ptr<const AttestationContext> context,
                                              std::string fingerprint) {
  auto r = co_await context->registry->verify_key_with_fallback(std::move(fingerprint));
  if (!r) {
    const std::string text = r.error().to_string();
    KLOG_WARN(kT, "VERIFY STEP 5/5 COMPLETE: FAILED ({})", text);
    // Failures become a status string rather than an exception, with the same "error:" shape as
    // the "error:no_client" skip value. The && below therefore still completes normally and the
    // registry key check sees the text.
    co_return "error:" + text;
  }
  std::string status = key_status_from_response(*r);
  KLOG_INFO(kT, "VERIFY STEP 5/5 COMPLETE: {}", status);
  co_return status;
}

// The awaitable counterpart of fetch_key_status for the skip cases, returning the prepared status
// without any network call.
asio::awaitable<std::string> fixed_status(std::string status) { co_return status; }

// The outer optional is always filled here, because the only caller assigns it just before. An
// error logs FAILED with its text. Unexpected files log FAILED even when the report is otherwise
// valid. Without a full report the ratio is "n/a" and the result FAILED. Example: 98 of 100 files
// passed, none unexpected, valid false gives "FAILED (full=98/100)".
void log_file_step_completion(const FileStepOutcome& outcome) {
  if (!*outcome) {
    KLOG_WARN(kT, "VERIFY STEP 2/6 COMPLETE: FAILED ({})", outcome->error().to_string());
    return;
  }
  const auto& full = (*outcome)->full;
  if (full && !full->unexpected_files.empty()) {
    KLOG_WARN(kT, "VERIFY STEP 2/6 COMPLETE: FAILED (passed={}/{}, unexpected={})", full->files_passed,
              full->total_files, full->unexpected_files.size());
    return;
  }
  const std::string ratio = full ? fmt::format("{}/{}", full->files_passed, full->total_files) : std::string("n/a");
  KLOG_INFO(kT, "VERIFY STEP 2/6 COMPLETE: {} (full={})", full && full->valid ? "OK" : "FAILED", ratio);
}

}  // namespace

// Every starting and skip line is written before the first co_await, so they appear in the order
// 3, 4, 5 whatever the network timing. Source validation has no skip case and always runs.
asio::awaitable<PrefetchedInputs> prefetch_attestation_inputs(std::shared_ptr<const AttestationContext> context,
                                                              std::string project,
                                                              std::optional<std::string> agent_version,
                                                              std::optional<std::string> key_fingerprint) {
  using namespace asio::experimental::awaitable_operators;
  // The steps start in the order 3, 4, 5, each with its skip line right after its starting
  // line; the ones that do network work then advance together on this coroutine's executor.
  KLOG_INFO(kT, "VERIFY STEP 3/5 STARTING: Agent build record fetch (project={})", project);
  // True only when both a version and a registry client exist, which is what lets the dereference
  // of agent_version below go ahead.
  bool fetch_build = false;
  if (!agent_version) {
    KLOG_INFO(kT, "VERIFY STEP 3/5 COMPLETE: SKIP (no agent_version)");
  } else if (!context->registry) {
    KLOG_INFO(kT, "VERIFY STEP 3/5 COMPLETE: SKIP (no client)");
  } else {
    fetch_build = true;
  }
  KLOG_INFO(kT, "VERIFY STEP 4/5 STARTING: Source validation (DNS US + EU + HTTPS)");
  KLOG_INFO(kT, "VERIFY STEP 5/5 STARTING: Registry key verification");
  // Set when the key lookup is skipped. It stays empty only when a fingerprint and a client are
  // both present, so the fingerprint is dereferenced only in that case.
  std::optional<std::string> key_skip;
  if (!key_fingerprint) {
    KLOG_INFO(kT, "VERIFY STEP 5/5 COMPLETE: SKIP (no fingerprint)");
    key_skip = "not_checked";
  } else if (!context->registry) {
    KLOG_INFO(kT, "VERIFY STEP 5/5 COMPLETE: SKIP (no client)");
    key_skip = "error:no_client";
  }

  // Only the chosen branch of each conditional is evaluated. Its coroutine body does not start
  // until the && below awaits it.
  auto build = fetch_build ? fetch_build_record(context, project, *agent_version) : no_build_record();
  auto key = key_skip ? fixed_status(*key_skip) : fetch_key_status(context, *key_fingerprint);
  // The && operator runs the three awaitables concurrently on this executor and yields their
  // results as a tuple in operand order. If one throws, the others are cancelled and the exception
  // propagates out of this coroutine.
  auto [record, validation, status] = co_await (std::move(build) && validate_sources(context) && std::move(key));

  PrefetchedInputs inputs;
  inputs.build_record = std::move(record);
  inputs.source_validation = std::move(validation);
  inputs.registry_key_status = std::move(status);
  co_return inputs;
}

// Phase 1 gathers the network inputs. Phase 2 then runs the local checks and writes the report
// sections in a fixed order. The integrity baseline is updated last, and only if the run was not
// called off.
asio::awaitable<FullAttestationResult> run_attestation(std::shared_ptr<const FullAttestationRequest> request,
                                                       std::shared_ptr<const AttestationContext> context) {
  const auto start = std::chrono::steady_clock::now();
  const FullAttestationRequest& rq = *request;

  KLOG_INFO(kT, "VERIFY ATTESTATION STARTING: Full attestation with {} checks",
            rq.skip_file_integrity ? "network" : "network+integrity");
  // All three conditions are needed: integrity not disabled, a version to look up files against,
  // and a root directory to check them in.
  const bool run_file_check = !rq.skip_file_integrity && rq.agent_version && rq.agent_root;
  const bool has_agent_version = rq.agent_version.has_value();

  KLOG_INFO(kT, "VERIFY PHASE 1/2 STARTING: Parallel manifest fetch + validation (5 network calls)");
  // A request without a project falls back to kDefaultAgentProject before the fetch.
  PrefetchedInputs inputs = co_await prefetch_attestation_inputs(
      context, rq.agent_project.value_or(std::string(kDefaultAgentProject)), rq.agent_version, rq.key_fingerprint);
  // A run called off while its network phase ended leaves the process-wide cache and baseline
  // as they were, and logs nothing more.
  co_await end_if_cancelled();
  KLOG_INFO(kT, "VERIFY PHASE 1/2 COMPLETE: All network fetches done");

  // record points into chosen, which lives until the function returns. It is null when no build
  // record is chosen, so every step that takes it must accept null.
  const std::optional<BuildRecord> chosen = reconcile_with_prefetch_cache(inputs);
  const BuildRecord* record = chosen ? &*chosen : nullptr;

  FullAttestationResult result;
  std::string report;
  KLOG_INFO(kT, "VERIFY PHASE 2/2 STARTING: Local verification (6 checks)");

  KLOG_INFO(kT, "VERIFY STEP 2/6 STARTING: File integrity check");
  // Left empty when the check is skipped. append_file_report and the block after it both handle
  // the empty case.
  FileStepOutcome file_outcome;
  if (run_file_check) {
    file_outcome = run_file_integrity(record, *rq.agent_root, rq.spot_check_count, rq.partial_file_check);
    log_file_step_completion(file_outcome);
  } else {
    KLOG_INFO(kT, "VERIFY STEP 2/6 COMPLETE: SKIP (disabled or no root)");
  }

  KLOG_INFO(kT, "VERIFY STEP 3/6 STARTING: Module integrity check");
  std::optional<ModuleStepOutcome> module_outcome;
  if (has_agent_version) {
    module_outcome = run_module_step(record, rq);
  } else {
    KLOG_INFO(kT, "VERIFY STEP 3/6 COMPLETE: SKIP (no agent_version)");
  }

  KLOG_INFO(kT, "VERIFY STEP 4/6 STARTING: Source validation analysis");
  // The three sources always count as three checks. For example, 2 valid adds 3 to checks_total
  // and 2 to checks_passed, which alone makes result.valid false later.
  result.sources = source_check_from_validation(inputs.source_validation);
  const unsigned valid_sources = result.sources.valid_sources();
  KLOG_INFO(kT, "VERIFY STEP 4/6 COMPLETE: {}/3 sources valid (status={})", valid_sources,
            result.sources.validation_status);
  result.checks_total += 3;
  result.checks_passed += valid_sources;
  append_source_report(report, result.sources);

  // The report section is written from file_outcome before its value is moved into the result just
  // below; swapping the two would make the report read a moved-from value.
  append_file_report(report, file_outcome, rq.skip_file_integrity);
  if (file_outcome) {
    if (*file_outcome) {
      result.file_integrity = std::move(**file_outcome);
    } else {
      // A file check that could not run adds an error, which keeps result.valid false even if
      // every counted check passed.
      result.errors.push_back("File integrity check failed: " + file_outcome->error().to_string());
    }
  }

  KLOG_INFO(kT, "VERIFY STEP 5/6 STARTING: Python module integrity");
  const PythonStep python = run_python_step(rq, record, result);
  append_python_report(report, python, record, rq);

  std::optional<bool> module_valid;
  // Both the report and module_valid read module_outcome before record_module_step moves it away,
  // so these lines must stay in this order.
  append_module_report(report, module_outcome ? &*module_outcome : nullptr);
  if (module_outcome) {
    if (*module_outcome) module_valid = (*module_outcome)->valid;
    record_module_step(std::move(*module_outcome), result);
  }

  KLOG_INFO(kT, "VERIFY STEP 6/6 STARTING: Audit trail verification");
  // The audit counts as a single check, and only when entries are supplied and auditing is not
  // disabled; each audit error is copied into result.errors with an "Audit: " prefix.
  if (rq.skip_audit) {
    KLOG_INFO(kT, "VERIFY STEP 6/6 COMPLETE: SKIP (disabled)");
  } else if (!rq.audit_entries) {
    KLOG_INFO(kT, "VERIFY STEP 6/6 COMPLETE: SKIP (no entries provided)");
  } else {
    const std::optional<std::string> portal_key_id = rq.portal_key_id;
    AuditVerificationResult audit = verify_entries(*rq.audit_entries, portal_key_id);
    KLOG_INFO(kT, "VERIFY STEP 6/6 COMPLETE: {} ({} entries, chain={})", audit.valid ? "OK" : "FAILED",
              audit.total_entries, audit.hash_chain_valid ? "valid" : "broken");
    for (const std::string& e : audit.errors) result.errors.push_back("Audit: " + e);
    ++result.checks_total;
    if (audit.valid) ++result.checks_passed;
    result.audit_trail = std::move(audit);
  }
  // Receives null when the audit was skipped, so the report section is written in every case.
  append_audit_report(report, rq, result.audit_trail ? &*result.audit_trail : nullptr);

  append_registry_key_report(report, rq, inputs.registry_key_status);
  // The registry key counts as a check only when key.applies. Its error, if any, is added whether
  // or not it passed.
  const RegistryKeyCheck key = registry_key_check(rq, inputs.registry_key_status);
  if (key.applies) {
    ++result.checks_total;
    if (key.passed) ++result.checks_passed;
    if (key.error) result.errors.push_back(*key.error);
  }

  const bool audit_present = result.audit_trail.has_value();
  const bool audit_valid = audit_present && result.audit_trail->valid;
  // These values go to the log only. The level below is set to 0 with level_pending whatever they
  // are.
  KLOG_INFO(kT, "L5 calculation: l4_pass={}, audit_valid={}, audit_present={}, key_status='{}', key_active={}",
            bool_text(false), bool_text(audit_valid), bool_text(audit_present), inputs.registry_key_status,
            bool_text(inputs.registry_key_status == "active"));

  result.level = 0;
  result.level_pending = true;
  // Both parts are required. For example, 7/7 checks passed with one file-integrity error still
  // gives valid false. Sources always add 3 to checks_total, so it is never 0 here.
  result.valid = result.checks_passed == result.checks_total && result.errors.empty();
  append_closing_lines(report, result.checks_passed, result.checks_total, result.level, elapsed_ms(start));
  KLOG_INFO(kT, "VERIFY PHASE 2/2 COMPLETE: All local checks done");

  // The local checks cannot be interrupted; a run called off during them stops here, before
  // the baseline.
  co_await end_if_cancelled();
  // The module result takes precedence. Without it the full file report decides, and a file result
  // lacking a full report counts as false. With neither, the flag stays true. Example: module
  // skipped, full report valid gives true.
  bool file_flag = true;
  if (module_valid) {
    file_flag = *module_valid;
  } else if (result.file_integrity) {
    file_flag = result.file_integrity->full && result.file_integrity->full->valid;
  }
  // A run with no Python result passes true for that part of the baseline.
  const bool python_flag = result.python_integrity ? result.python_integrity->valid : true;
  update_integrity_baseline(file_flag, python_flag);

  KLOG_INFO(kT, "VERIFY ATTESTATION COMPLETE: level={}, valid={}, checks={}/{}, time={}ms", unsigned{result.level},
            bool_text(result.valid), result.checks_passed, result.checks_total, elapsed_ms(start));
  // These fields are moved in only after the final log line, and the report only after
  // append_closing_lines has added its closing lines.
  result.registry_key_status = std::move(inputs.registry_key_status);
  result.diagnostics = std::move(report);
  result.timestamp = unix_seconds_now();
  co_return result;
}

// Builds the failed result returned when the run limit passes first. Every source and the key
// status are marked "timeout", and the level is 0 and pending, as in a completed run.
FullAttestationResult run_timeout_result(std::chrono::seconds limit) {
  // Whole seconds only; for example, a 30-second limit gives "30s".
  const std::string limit_text = fmt::format("{}s", limit.count());
  FullAttestationResult r;
  r.valid = false;
  r.level = 0;
  r.level_pending = true;
  r.registry_key_status = "timeout";
  r.sources.dns_us_error = "timeout";
  r.sources.dns_eu_error = "timeout";
  r.sources.https_error = "timeout";
  r.sources.validation_status = "Timeout";
  r.diagnostics = "Attestation timed out after " + limit_text;
  r.errors.push_back("Timeout after " + limit_text);
  r.timestamp = unix_seconds_now();
  return r;
}

namespace {

// How a run hands its end to the coroutine waiting for it: the result or what the run threw,
// stamped when the run produced it.
using RunEndChannel = asio::experimental::concurrent_channel<void(asio::error_code, Finished<FullAttestationResult>)>;

// With use_awaitable, an error code from the channel is thrown rather than returned. The
// shared_ptr keeps the channel alive for the run's completion handler even after this receive is
// gone.
asio::awaitable<Finished<FullAttestationResult>> receive_run_end(std::shared_ptr<RunEndChannel> channel) {
  co_return co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace

asio::awaitable<FullAttestationResult> run_attestation_with_timeout(std::shared_ptr<const FullAttestationRequest> request,
                                                                    std::shared_ptr<const AttestationContext> context,
                                                                    AttestationLimits limits) {
  // The limit counts from here. The run goes on a scope of its own, a part of the caller's when
  // there is one, and hands its end over through a channel, stamped when it was produced: the
  // result counts only when it came before the limit, whichever of the two this coroutine sees
  // first. When the limit passes first, or this coroutine is called off, the scope is stopped:
  // the run's requests and cooldown waits, and the steward-key lookups it spawned, end as
  // cancelled and log nothing more.
  const Deadline deadline = Deadline::from_now(limits.run_limit);
  auto ex = co_await asio::this_coro::executor;
  // Capacity 1 lets the handler's single try_send buffer the run's end even when no receive is
  // waiting, for example after the limit has passed.
  auto channel = std::make_shared<RunEndChannel>(ex, 1);
  const std::shared_ptr<CancellationScope> run_scope = CancellationScope::create(ex);
  asio::co_spawn(run_scope->executor(), stamp_finish(run_attestation(std::move(request), std::move(context))),
                 asio::bind_cancellation_slot(run_scope->new_slot(),
                                              [channel](std::exception_ptr e, Finished<FullAttestationResult> end) {
                                                // stamp_finish stamps what the run throws; this
                                                // is only what escaped it.
                                                if (e) end = Finished<FullAttestationResult>{e, Deadline::Clock::now()};
                                                // The return value of try_send is not checked; when
                                                // nobody receives any more, the end is simply left
                                                // in the channel.
                                                channel->try_send(asio::error_code{}, std::move(end));
                                              }));
  std::optional<FullAttestationResult> done;
  try {
    // An empty optional means the limit passed before the run's end arrived.
    done = co_await await_until(receive_run_end(channel), deadline);
  } catch (...) {
    run_scope->stop();
    throw;
  }
  if (done) co_return std::move(*done);

  // The scope is stopped first. If the caller was also called off, end_if_cancelled then ends
  // here, before the timeout warning.
  run_scope->stop();
  co_await end_if_cancelled();
  // duration_cast truncates, so a 1500 ms limit is logged and reported as 1s.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(limits.run_limit);
  KLOG_WARN(kT, "Attestation timed out after {}s", limit.count());
  co_return run_timeout_result(limit);
}

}  // namespace kavro::core
