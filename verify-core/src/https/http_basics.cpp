// The small public pieces of the HTTPS client: time-out caps and registry options, proxy
// settings, header look-up and status texts.
#include "kavro/core/https/http_client.hpp"

#include <cstdlib>

#include "http_client_internal.hpp"

namespace kavro::core::https {
namespace detail {

// Compares byte by byte after folding only ASCII 'A'–'Z' down by 32, so "Content-Type" equals
// "content-type", while bytes outside that range must match exactly; strings of different lengths
// are unequal at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace detail

namespace {

// The first non-empty variable of `names`, or "".
std::string first_env(std::initializer_list<const char*> names) {
  // Names are tried in the order given, and a variable that is set but empty is skipped, so
  // HTTPS_PROXY="" falls through to https_proxy.
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Small public helpers

std::chrono::milliseconds cap_request_timeout(std::chrono::nanoseconds timeout) {
  // Too long is clamped to the cap, zero or negative becomes 1 ms, and the rest rounds up: 1500 µs
  // gives 2 ms and 1 ns gives 1 ms, so a positive time-out never becomes zero.
  if (timeout > kMaxRequestTimeout) return kMaxRequestTimeout;
  if (timeout <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds(1);
  return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

ClientOptions registry_client_options(std::chrono::nanoseconds timeout, std::optional<std::vector<std::uint8_t>> pin) {
  ClientOptions o;
  o.request_timeout = cap_request_timeout(timeout);
  // The read time-out takes the same capped value as the whole request.
  o.read_timeout = o.request_timeout;
  o.pin = std::move(pin);
  return o;
}

// Returns the first header whose name matches case-insensitively, or null when none does; the
// pointer aims into `headers` and lasts only as long as that vector is left unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (detail::iequals(h.name, name)) return &h.value;
  return nullptr;
}

// For HTTPS the precedence is HTTPS_PROXY, then https_proxy, then ALL_PROXY or all_proxy; HTTP
// follows the same order, but when REQUEST_METHOD is set only the ALL_PROXY pair can fill it.
ProxySettings ProxySettings::from_environment() {
  ProxySettings p;
  const std::string all = first_env({"ALL_PROXY", "all_proxy"});
  p.https_proxy = first_env({"HTTPS_PROXY", "https_proxy"});
  if (p.https_proxy.empty()) p.https_proxy = all;
  // Under CGI, HTTP_PROXY can come from a client's "Proxy:" request header, so it is not trusted.
  if (!std::getenv("REQUEST_METHOD")) p.http_proxy = first_env({"HTTP_PROXY", "http_proxy"});
  if (p.http_proxy.empty()) p.http_proxy = all;
  // An unset NO_PROXY pair leaves no_proxy empty; it has no fallback to ALL_PROXY.
  p.no_proxy = first_env({"NO_PROXY", "no_proxy"});
  return p;
}

// The phrases are string literals, so the returned view stays valid for the whole program; any
// code not listed, such as 299, gets the placeholder.
std::string_view reason_phrase(std::uint16_t s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace kavro::core::https
