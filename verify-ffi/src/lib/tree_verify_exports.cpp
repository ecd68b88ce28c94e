// Tree verification through the C interface: the host passes a tree verification request as
// JSON and a registry's base URL, and receives the result as JSON. No handle is needed: each
// call runs on a single-thread runtime of its own that it drops before returning.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <optional>

#include "ffi_support.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/core/tree_verify/tree_verify.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {

constexpr std::string_view kOp = "kavro_verify_tree";

using Outcome = Result<core::TreeVerifyResult, std::string>;

// Runs the verification on a fresh single-thread runtime, blocking until it completes. An
// exception escaping the verification is rethrown here, after the runtime has stopped.
Outcome run_on_own_runtime(asio::io_context& io, const core::TreeVerifyRequest& request, std::string_view url) {
  std::optional<Outcome> outcome;
  std::exception_ptr failure;
  asio::co_spawn(io, core::verify_tree(request, std::string(url)), [&](std::exception_ptr e, Outcome r) {
    if (e) failure = e;
    else outcome.emplace(std::move(r));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!outcome) return make_err(std::string("verification did not complete"));
  return std::move(*outcome);
}

}  // namespace

extern "C" KAVRO_VERIFY_API int32_t kavro_verify_tree(const char* request_json, const char* registry_url,
                                                      char** result_out) {
  return guarded(kOp, [&]() -> int32_t {
    if (!request_json || !registry_url || !result_out) {
      KLOG_ERROR(kTarget, "kavro_verify_tree: null argument");
      return InvalidArgument;
    }
    const std::string_view request_text(request_json, std::strlen(request_json));
    if (auto bad = utf8_error_text(request_text)) {
      KLOG_ERROR(kTarget, "kavro_verify_tree: request_json not UTF-8: {}", *bad);
      return InvalidArgument;
    }
    const std::string_view url(registry_url, std::strlen(registry_url));
    if (auto bad = utf8_error_text(url)) {
      KLOG_ERROR(kTarget, "kavro_verify_tree: registry_url not UTF-8: {}", *bad);
      return InvalidArgument;
    }
    auto request = core::json::from_json<core::TreeVerifyRequest>(request_text);
    if (!request) {
      KLOG_ERROR(kTarget, "kavro_verify_tree: parse request_json: {}", request.error().to_string());
      return InvalidArgument;
    }
    KLOG_EVENT(log::Level::Info, kTarget, "kavro_verify_tree invoked", log::Field{"project", log::str(request->project)},
               log::Field{"binary_version", log::str(request->binary_version)},
               log::Field{"root", log::str(request->root)});

    std::optional<asio::io_context> io;
    try {
      io.emplace(1);
    } catch (const std::system_error& e) {
      KLOG_ERROR(kTarget, "kavro_verify_tree: build runtime: {}", os_error_text(e.code()));
      return InternalError;
    }
    Outcome outcome = run_on_own_runtime(*io, *request, url);
    io.reset();
    if (!outcome) {
      KLOG_ERROR(kTarget, "kavro_verify_tree: {}", outcome.error());
      return InternalError;
    }
    const core::TreeVerifyResult& r = *outcome;
    const std::string json = core::json::to_json(r);
    char* copy = copy_c_string(json);
    if (!copy) {
      KLOG_ERROR(kTarget, "kavro_verify_tree: out of memory");
      return InternalError;
    }
    *result_out = copy;
    KLOG_EVENT(log::Level::Info, kTarget, "kavro_verify_tree complete", log::Field{"valid", log::num(r.valid)},
               log::Field{"registry_match", log::num(r.registry_match)},
               log::Field{"files_checked", log::num(r.files_checked)},
               log::Field{"files_passed", log::num(r.files_passed)},
               log::Field{"failed", log::num(r.failed_files.size())});
    return Success;
  });
}
