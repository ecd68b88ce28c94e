/*
 * Declares the compiled-in root certificates as PEM text with their count, plus hooks that add and
 * clear test roots.
 */
#pragma once

#include <string>
#include <string_view>

namespace kavro::core::https::detail {

extern const std::string_view kCompiledRootsPem;
extern const int kCompiledRootCount;

void add_test_roots(const std::string& pem);
void clear_test_roots();

}  // namespace kavro::core::https::detail
