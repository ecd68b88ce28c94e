// Which manifest paths the file checks may open at all.
#include <string_view>

#include "kavro/core/file_integrity/file_checks.hpp"

namespace kavro::core {

bool is_contained_manifest_path(std::string_view path) noexcept {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(pos, slash - pos) == "..") return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace kavro::core
