// The debug form of a list of texts for log lines: ["a", "b"], each quoted with escapes; [] for none.
#pragma once

#include <string>
#include <vector>

#include "kavro/common/log.hpp"

namespace kavro::log {

inline std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace kavro::log
