/*
 * Renders a nanosecond duration in the largest unit it reaches (s, ms, µs or ns), with a decimal
 * fraction whose trailing zeros are dropped; negative durations print as zero nanoseconds.
 */
#include <fmt/format.h>

#include "kavro/core/dns/spawned_task.hpp"

namespace kavro::core {

namespace {

std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, std::uint64_t fraction_scale, const char* unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits;
    // Emits one digit per power of ten below the unit, keeping leading zeros and then trimming
    // trailing ones: 1,050,000 ns gives whole 1 and fraction 50000 of scale 1,000,000, digits
    // "050000", trimmed "05", so the result is "1.05ms".
    for (std::uint64_t scale = fraction_scale / 10; scale > 0; scale /= 10) {
      digits.push_back(static_cast<char>('0' + fraction / scale));
      fraction %= scale;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + unit;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return std::to_string(ns) + "ns";
}

}  // namespace kavro::core
