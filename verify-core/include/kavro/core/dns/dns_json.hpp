// The public DNS JSON services ("json-api"): the answer reader, and the race between the
// Google-style and Cloudflare-style services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/core/error.hpp"

namespace kavro::core::https {
struct Request;
}

namespace kavro::core::dns {

// Appends "Accept: application/dns-json", the only header a DNS JSON request carries.
void add_dns_json_accept_header(https::Request& request);

// "{endpoint}?name={name}&type=TXT"; the name goes in unchanged.
std::string dns_json_request_url(std::string_view endpoint, std::string_view name);

// Reads a 2xx answer body: a non-zero "Status" fails, then every "Answer" element with a string
// "data" gives one text with its enclosing double quotes removed. Never returns an empty list.
Result<std::vector<std::string>, VerifyError> parse_dns_json_response(std::string_view body);

}  // namespace kavro::core::dns
