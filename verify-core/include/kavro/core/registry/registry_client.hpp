// The client of the verification registry: a base URL and an HTTPS client with the registry
// settings (kavro/core/https/http_client.hpp), and the read lookups.
//
// Lookups are asio coroutines; run them on any executor (they never block its threads):
//
//   auto c = new_registry_client(url, 10s);
//   auto r = co_await c->get_build_by_version("kavro-agent", "3.7.0");
//
// Each lookup copies the client and its arguments when called, so neither needs to outlive the
// call expression; a lookup abandoned on a deadline finishes on its own with what it owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kavro/common/result.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/https/http_client.hpp"
#include "kavro/core/manifest_cache/manifest_records.hpp"
#include "kavro/core/registry/build_record.hpp"
#include "kavro/core/registry/key_verification.hpp"

namespace kavro::core {

inline constexpr std::string_view kRegistryTarget = "kavro_verify_core::registry";

struct RegistryClient {
  std::string base_url;  // never ends in "/"
  https::HttpClient client;

  asio::awaitable<Result<KeyVerificationResponse, VerifyError>> verify_key_by_fingerprint(std::string fingerprint) const;
  asio::awaitable<Result<BuildRecord, VerifyError>> get_build_by_version(std::string project, std::string version) const;
  asio::awaitable<Result<BinaryManifest, VerifyError>> get_binary_manifest(std::string project, std::string version) const;
  asio::awaitable<Result<FunctionManifest, VerifyError>> get_function_manifest(std::string project, std::string version,
                                                                               std::string target) const;
};

struct PinnedHttpsClient {
  std::string base_url;                           // never ends in "/"
  std::optional<std::vector<std::uint8_t>> pin;   // SHA-256 of the server's end-entity certificate
  https::HttpClient client;
};

// Logs nothing and sends nothing; the URL is not checked here.
Result<RegistryClient, VerifyError> new_registry_client(std::string_view base_url, std::chrono::nanoseconds timeout);
// The HTTPS client is built first, the pin decoded second.
Result<PinnedHttpsClient, VerifyError> create_pinned_https_client(std::string_view base_url,
                                                                  std::chrono::nanoseconds timeout,
                                                                  const std::optional<std::string>& pin);

// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);
// "sha256:" (lower case) stripped, then hexadecimal; the error is the decoder's description
// ("Odd number of digits", "Invalid character 'g' at position 0").
Result<std::vector<std::uint8_t>, std::string> decode_certificate_pin(std::string_view text);

Result<void, VerifyError> check_project_name(std::string_view project);
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
// The Retry-After header of a response as the registry client reads it: absent, or holding a
// byte that is neither printable ASCII nor a tab, gives no delay.
std::optional<std::uint64_t> retry_after_of(const https::Response& response);
Result<void, VerifyError> map_http_status(std::uint16_t status, const std::string& url,
                                          std::optional<std::uint64_t> retry_after);
// One URL path segment: every byte but ASCII letters, digits, "-", ".", "_" and "~" as %XX.
// "." and ".." are refused.
Result<std::string, VerifyError> encode_path_segment(std::string_view value);

// The client's description of a body that is not the expected JSON record.
inline constexpr std::string_view kBodyDecodeError = "error decoding response body";

}  // namespace kavro::core
