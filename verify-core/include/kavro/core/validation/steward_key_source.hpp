// The registry's HTTPS steward-key endpoint ("{base}/v1/steward-key"), as the primary source and
// as additional mirrors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "kavro/common/result.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/validation/steward_key_response.hpp"

namespace kavro::core {

// Builds a client for this one call (request time-out min(timeout, 8 s), the pin enforced when
// given), fetches and reads the record, and checks its post-quantum fingerprint. Callers bound
// it by `timeout` themselves.
asio::awaitable<Result<StewardKeyResponse, VerifyError>> query_https_source(std::string endpoint,
                                                                            std::chrono::nanoseconds timeout,
                                                                            std::optional<std::string> certificate_pin);

// The outcome of a bounded query: the record, an error, or the deadline passing first.
struct QueryTimedOut {};
using HttpsSourceOutcome = std::variant<StewardKeyResponse, VerifyError, QueryTimedOut>;

// query_https_source under a deadline of `timeout`, with its own log lines.
asio::awaitable<HttpsSourceOutcome> query_additional_https(std::string endpoint, std::optional<std::string> certificate_pin,
                                                           std::chrono::nanoseconds timeout);

}  // namespace kavro::core
