/*
 * Builds and sends the registry's HTTPS GET lookups (key by fingerprint, build record, binary
 * manifest and function manifest) and decodes their JSON bodies. It also provides the URL, status,
 * Retry-After and certificate-pin helpers these lookups use. Each public RegistryClient method
 * opens a log span through in_span and runs a coroutine that checks and percent-encodes its inputs
 * and fetches the URL. classify then sorts the response into transport, status or body outcomes,
 * and decode reads the body. Non-2xx statuses map to not-found (404), rate-limited (429, carrying
 * the Retry-After seconds) or a generic HTTP error, always with the URL in its display form.
 */
#include "kavro/core/registry/registry_client.hpp"

#include <charconv>

#include "kavro/common/log.hpp"
#include "kavro/common/url_text.hpp"
#include "kavro/core/span_executor.hpp"

namespace kavro::core {
namespace {

constexpr std::string_view kTarget = kRegistryTarget;

// The unreserved characters of RFC 3986; encode_path_segment percent-encodes every other byte.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A byte written as a quoted character literal, the byte taken as a Latin-1 character.
std::string char_literal(unsigned char b) {
  // Common escapes come first, so these bytes never reach the generic rules below.
  switch (b) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (b < 0x20 || (b >= 0x7F && b <= 0x9F) || b == 0xAD) return fmt::format("'\\u{{{:x}}}'", b);
  if (b < 0x80) return std::string("'") + static_cast<char>(b) + "'";
  std::string s = "'";
  // Bytes from 0x80 up become their two-byte UTF-8 form. Example: 0xE9 gives 0xC3 (0xC0 | 3) and
  // 0xA9 (0x80 | 0x29).
  s += static_cast<char>(0xC0 | (b >> 6));
  s += static_cast<char>(0x80 | (b & 0x3F));
  return s + "'";
}

// The response to a GET as the lookups see it: transport failure, status failure or body.
struct Fetched {
  std::optional<std::string> transport_error;  // no response
  std::optional<VerifyError> status_error;     // mapped status
  std::optional<std::string> body_error;       // body not read
  // Filled only when the status was 2xx and the body was read; empty in every other case.
  std::string body;
};

// Checked in the order transport, status, body, so at most one error field is set and a non-2xx
// body is never decoded.
Fetched classify(https::Outcome&& out, const std::string& url) {
  Fetched f;
  if (!out) {
    f.transport_error = std::move(out.error().message);
    return f;
  }
  https::Response& r = out.value();
  if (r.status < 200 || r.status > 299) {
    // The error texts carry the URL as it may be shown: without the credentials it authenticates with.
    f.status_error = map_http_status(r.status, url_for_display(url), retry_after_of(r)).error();
    return f;
  }
  // A body read error takes precedence, and the body stays empty.
  if (r.body_error) f.body_error = std::move(r.body_error);
  else f.body = std::move(r.body);
  return f;
}

// The lookup URL `base_url + path + version?project=project`, the project name checked and the
// version encoded as one path segment.
Result<std::string, VerifyError> project_version_url(const RegistryClient& c, std::string_view path,
                                                     std::string_view project, std::string_view version) {
  // The project is appended unencoded, which the check allows because it admits only [a-z0-9-].
  // The version is encoded as one segment, so "1.0 beta" becomes "1.0%20beta" and a slash cannot
  // add path levels.
  if (auto p = check_project_name(project); !p) return make_err(std::move(p).error());
  auto seg = encode_path_segment(version);
  if (!seg) return make_err(std::move(seg).error());
  return c.base_url + std::string(path) + seg.value() + "?project=" + std::string(project);
}

// Decodes the body as T, in place in the lookup's result; a body that was not read or any JSON
// failure fails with `failure` ("Failed to parse build record: ") and that reason or the fixed
// decode text.
template <class T>
Result<T, VerifyError> decode(const Fetched& f, std::string_view failure) {
  // Decodes in place into a default-constructed T. A true return from from_json_into is treated as
  // a failure, reported with the fixed kBodyDecodeError text.
  Result<T, VerifyError> out = T{};
  const auto fail = [&](std::string_view reason) {
    out = make_err(VerifyError::https_error(std::string(failure) + std::string(reason)));
  };
  if (f.body_error) {
    fail(*f.body_error);
  } else if (json::from_json_into(f.body, *out)) {
    fail(kBodyDecodeError);
  }
  return out;
}

// The key lookup takes no project, only the fingerprint as a single encoded segment.
asio::awaitable<Result<KeyVerificationResponse, VerifyError>> verify_key(RegistryClient c, std::string fingerprint) {
  auto seg = encode_path_segment(fingerprint);
  if (!seg) co_return make_err(std::move(seg).error());
  const std::string url = c.base_url + "/v1/verify/key/" + seg.value();
  KLOG_DEBUG(kTarget, "Verifying key by fingerprint at {}", url_for_display(url));
  Fetched f = classify(co_await c.client.get(url), url);
  // Transport failures get a lookup-specific prefix. Status errors pass through unchanged, so the
  // fallback chain can still see their not-found or rate-limited kind.
  if (f.transport_error) co_return make_err(VerifyError::https_error("Key verification request failed: " + *f.transport_error));
  if (f.status_error) co_return make_err(std::move(*f.status_error));
  auto rec = decode<KeyVerificationResponse>(f, "Failed to parse key verification response: ");
  if (!rec) co_return std::move(rec);
  const KeyVerificationResponse& k = rec.value();
  // key_id is logged as an optional, so an absent id shows as empty rather than failing.
  KLOG_EVENT(log::Level::Info, kTarget, "Key verification complete", log::Field{"found", log::num(k.found)},
             log::Field{"status", log::display(log::debug_quote(k.status))},
             log::Field{"key_id", log::display(log::debug_option(k.key_id ? &*k.key_id : nullptr))});
  co_return std::move(rec);
}

asio::awaitable<Result<BuildRecord, VerifyError>> get_build(RegistryClient c, std::string project, std::string version) {
  // Invalid project or version fails here, before any request is sent.
  auto u = project_version_url(c, "/v1/builds/", project, version);
  if (!u) co_return make_err(std::move(u).error());
  const std::string url = std::move(u).value();
  KLOG_DEBUG(kTarget, "Fetching build from {}", url_for_display(url));
  Fetched f = classify(co_await c.client.get(url), url);
  if (f.transport_error) co_return make_err(VerifyError::https_error("Registry request failed: " + *f.transport_error));
  if (f.status_error) co_return make_err(std::move(*f.status_error));
  auto rec = decode<BuildRecord>(f, "Failed to parse build record: ");
  if (!rec) co_return std::move(rec);
  KLOG_EVENT(log::Level::Info, kTarget, "Fetched build manifest from registry",
             log::Field{"build_id", log::display(rec->build_id)}, log::Field{"file_count", log::num(rec->file_manifest_count)});
  co_return std::move(rec);
}

asio::awaitable<Result<BinaryManifest, VerifyError>> get_binary(RegistryClient c, std::string project, std::string version) {
  auto u = project_version_url(c, "/v1/verify/binary-manifest/", project, version);
  if (!u) co_return make_err(std::move(u).error());
  const std::string url = std::move(u).value();
  // Logged at info rather than debug, and a transport failure below names the display URL both in
  // the log and in the error text.
  KLOG_INFO(kTarget, "Fetching binary manifest from URL: {}", url_for_display(url));
  Fetched f = classify(co_await c.client.get(url), url);
  if (f.transport_error) {
    const std::string shown = url_for_display(url);
    KLOG_WARN(kTarget, "Binary manifest request FAILED: url={}, error={}", shown, *f.transport_error);
    co_return make_err(
        VerifyError::https_error("Binary manifest request failed (url=" + shown + "): " + *f.transport_error));
  }
  if (f.status_error) co_return make_err(std::move(*f.status_error));
  auto rec = decode<BinaryManifest>(f, "Failed to parse binary manifest: ");
  if (!rec) co_return std::move(rec);
  KLOG_EVENT(log::Level::Info, kTarget, "Fetched binary manifest from registry",
             log::Field{"version", log::display(rec->version)}, log::Field{"binary_count", log::num(rec->binaries.size())});
  co_return std::move(rec);
}

asio::awaitable<Result<FunctionManifest, VerifyError>> get_function(RegistryClient c, std::string project,
                                                                    std::string version, std::string target) {
  // Builds its own URL because it has two encoded segments, version then target. The project is
  // checked before either segment is encoded.
  if (auto p = check_project_name(project); !p) co_return make_err(std::move(p).error());
  auto vseg = encode_path_segment(version);
  if (!vseg) co_return make_err(std::move(vseg).error());
  auto tseg = encode_path_segment(target);
  if (!tseg) co_return make_err(std::move(tseg).error());
  const std::string url =
      c.base_url + "/v1/verify/function-manifest/" + vseg.value() + "/" + tseg.value() + "?project=" + project;
  KLOG_DEBUG(kTarget, "Fetching function manifest from {}", url_for_display(url));
  Fetched f = classify(co_await c.client.get(url), url);
  if (f.transport_error) co_return make_err(VerifyError::https_error("Function manifest request failed: " + *f.transport_error));
  if (f.status_error) co_return make_err(std::move(*f.status_error));
  auto rec = decode<FunctionManifest>(f, "Failed to parse function manifest: ");
  if (!rec) co_return std::move(rec);
  KLOG_EVENT(log::Level::Info, kTarget, "Fetched function manifest from registry",
             log::Field{"version", log::display(rec->binary_version)}, log::Field{"target", log::display(rec->target)},
             log::Field{"function_count", log::num(rec->functions.size())});
  co_return std::move(rec);
}

// Span fields shared by the build, binary and function lookups.
std::vector<log::Field> project_version_fields(const std::string& project, const std::string& version) {
  return {log::Field{"project", log::display(project)}, log::Field{"version", log::display(version)}};
}

}  // namespace

// ----------------------------------------------------------------------------------------------

asio::awaitable<Result<KeyVerificationResponse, VerifyError>> RegistryClient::verify_key_by_fingerprint(
    std::string fingerprint) const {
  // The first lambda builds the span's fields and the second starts the lookup. verify_key
  // receives its own copy of *this and takes the moved fingerprint, so the running coroutine does
  // not refer to this call's object or parameters.
  return in_span(
      "verify_key_by_fingerprint",
      [&] { return std::vector<log::Field>{log::Field{"fingerprint", log::display(fingerprint)}}; },
      [&] { return verify_key(*this, std::move(fingerprint)); });
}
asio::awaitable<Result<BuildRecord, VerifyError>> RegistryClient::get_build_by_version(std::string project,
                                                                                       std::string version) const {
  return in_span("get_build_by_version", [&] { return project_version_fields(project, version); },
                 [&] { return get_build(*this, std::move(project), std::move(version)); });
}
asio::awaitable<Result<BinaryManifest, VerifyError>> RegistryClient::get_binary_manifest(std::string project,
                                                                                         std::string version) const {
  return in_span("get_binary_manifest", [&] { return project_version_fields(project, version); },
                 [&] { return get_binary(*this, std::move(project), std::move(version)); });
}
asio::awaitable<Result<FunctionManifest, VerifyError>> RegistryClient::get_function_manifest(std::string project,
                                                                                             std::string version,
                                                                                             std::string target) const {
  return in_span(
      "get_function_manifest",
      [&] {
        auto fields = project_version_fields(project, version);
        fields.push_back(log::Field{"target", log::display(target)});
        return fields;
      },
      [&] { return get_function(*this, std::move(project), std::move(version), std::move(target)); });
}

// Removes every trailing slash, so paths that begin with "/v1/" do not double it. A URL made only
// of slashes becomes empty.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The timeout goes into the HTTP client's options; the stored base URL is the trimmed one.
Result<RegistryClient, VerifyError> new_registry_client(std::string_view base_url, std::chrono::nanoseconds timeout) {
  auto c = https::HttpClient::create(https::registry_client_options(timeout));
  if (!c) return make_err(VerifyError::https_error("Failed to create registry client: " + c.error()));
  return RegistryClient{trim_trailing_slashes(base_url), std::move(c).value()};
}

// An optional "sha256:" prefix is dropped, then hex in either case is read two digits per byte.
// "sha256:0aFF" gives {0x0A, 0xFF}, and empty text gives an empty vector. Error positions count
// from after the prefix.
Result<std::vector<std::uint8_t>, std::string> decode_certificate_pin(std::string_view text) {
  if (text.size() >= 7 && text.substr(0, 7) == "sha256:") text.remove_prefix(7);
  // Odd length is rejected before any digit is checked, so "abc" reports the digit count, not a
  // bad character.
  if (text.size() % 2 != 0) return make_err(std::string("Odd number of digits"));
  const auto digit = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi = static_cast<unsigned char>(text[i]);
    const auto lo = static_cast<unsigned char>(text[i + 1]);
    // The high digit is checked first, so "zz" reports position 0.
    if (digit(hi) < 0) return make_err("Invalid character " + char_literal(hi) + " at position " + std::to_string(i));
    if (digit(lo) < 0) return make_err("Invalid character " + char_literal(lo) + " at position " + std::to_string(i + 1));
    out.push_back(static_cast<std::uint8_t>(digit(hi) * 16 + digit(lo)));
  }
  return out;
}

Result<PinnedHttpsClient, VerifyError> create_pinned_https_client(std::string_view base_url,
                                                                  std::chrono::nanoseconds timeout,
                                                                  const std::optional<std::string>& pin) {
  // The client is built before the pin is decoded, so the pin goes in afterwards.
  auto options = https::registry_client_options(timeout);
  // A pinned request builds two clients, and this unpinned one is discarded. A client that cannot
  // be created is reported even when the pin itself is invalid.
  auto probe = https::HttpClient::create(options);
  if (!probe) return make_err(VerifyError::https_error("Failed to create HTTP client: " + probe.error()));
  if (!pin) return PinnedHttpsClient{trim_trailing_slashes(base_url), std::nullopt, std::move(probe).value()};
  auto bytes = decode_certificate_pin(*pin);
  if (!bytes) return make_err(VerifyError::https_error("Invalid certificate fingerprint: " + bytes.error()));
  options.pin = bytes.value();
  auto pinned = https::HttpClient::create(std::move(options));
  if (!pinned) return make_err(VerifyError::https_error("Failed to create HTTP client: " + pinned.error()));
  // The decoded pin bytes are kept beside the pinned client.
  return PinnedHttpsClient{trim_trailing_slashes(base_url), std::move(bytes).value(), std::move(pinned).value()};
}

// Accepts [a-z0-9-]+ with no leading or trailing dash. "kavro-verify" and "a--b" pass, while
// "Kavro" and "-x" fail.
Result<void, VerifyError> check_project_name(std::string_view project) {
  if (project.empty()) {
    return make_err(VerifyError::https_error(
        "RegistryClient: project must be non-empty (e.g., \"kavro-verify\", \"kavro-agent\"); v1.11.0 made project "
        "mandatory to prevent the server-side default-to-kavro-agent behavior that caused cross-project pollution"));
  }
  // The loop does not stop early: any disallowed byte clears ok.
  bool ok = project.front() != '-' && project.back() != '-';
  for (char ch : project) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) ok = false;
  }
  if (!ok) {
    return make_err(VerifyError::https_error("RegistryClient: project " + log::debug_quote(project) +
                                             " is not kebab-case ASCII (`[a-z0-9-]+`, no leading/trailing dash)"));
  }
  return {};
}

// Only the delta-seconds form is read; any other form, such as an HTTP date, gives nullopt.
// Surrounding ASCII whitespace and one leading '+' are ignored, so " +120 " gives 120 and "-5"
// gives nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view v) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  // Any non-digit, including an inner space or a second sign, rejects the whole value.
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // A value above the uint64 range sets ec and gives nullopt rather than a clamped value.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> retry_after_of(const https::Response& response) {
  // An absent header gives nullopt, which the fallback client treats as a 1-second cooldown.
  const std::string* v = response.header("Retry-After");
  if (!v) return std::nullopt;
  for (char ch : *v) {
    const auto c = static_cast<unsigned char>(ch);
    // Any byte outside tab, space and visible ASCII discards the header entirely rather than
    // trimming it.
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  return parse_retry_after(*v);
}

// 2xx statuses succeed, 404 maps to not-found and 429 to rate-limited with the Retry-After delay.
// Every other status, 401 included, becomes a generic error such as "Registry HTTP error: 500
// (<url>)".
Result<void, VerifyError> map_http_status(std::uint16_t status, const std::string& url,
                                          std::optional<std::uint64_t> retry_after) {
  if (status >= 200 && status <= 299) return {};
  if (status == 404) return make_err(VerifyError::registry_not_found(url));
  if (status == 429) return make_err(VerifyError::registry_rate_limited(url, retry_after));
  return make_err(VerifyError::https_error("Registry HTTP error: " + std::to_string(status) + " (" + url + ")"));
}

// "." and ".." are rejected because the path would resolve them. Every other value is encoded byte
// by byte, so "a/b" becomes "a%2Fb". An empty value passes and yields an empty segment.
Result<std::string, VerifyError> encode_path_segment(std::string_view value) {
  if (value == "." || value == "..") {
    return make_err(VerifyError::https_error("RegistryClient: path segment " + log::debug_quote(value) +
                                             " would change the request path"));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // Writes the high nibble then the low one in uppercase hex, so a space becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace kavro::core
