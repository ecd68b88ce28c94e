// URLs as texts and log lines show them. A URL may carry credentials in its user information
// ("https://user:password@host/..."), which the request needs and nothing shown may contain.
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// `url` with the user information of its authority (everything up to and including the last
// "@" before the path, query or fragment) removed; every other byte is kept as it stands.
// "https://svc:pw@host:8443/v1?x=a@b" gives "https://host:8443/v1?x=a@b". A URL without user
// information comes back unchanged.
std::string url_for_display(std::string_view url);

}  // namespace kavro
