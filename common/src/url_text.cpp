#include "kavro/common/url_text.hpp"

#include <algorithm>

namespace kavro {

std::string url_for_display(std::string_view url) {
  // Without a scheme the authority starts the text, as a client that guesses the scheme reads it.
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, start));
  shown += url.substr(start + at + 1);
  return shown;
}

}  // namespace kavro
