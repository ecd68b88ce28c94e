// The registry's answers as the client reads them: key verification responses and build
// records, each written back and read again.
#include "fuzz_support.hpp"
#include "kavro/core/json/json.hpp"
#include "kavro/core/registry/build_record.hpp"
#include "kavro/core/registry/key_verification.hpp"

namespace core = kavro::core;
namespace json = kavro::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavro::fuzz::check_write_read_stable;
  const auto [which, text] = kavro::fuzz::select(data, size, 2);
  switch (which) {
    case 0:
      check_write_read_stable(
          text, [](std::string_view t) { return json::from_json<core::KeyVerificationResponse>(t); },
          [](const core::KeyVerificationResponse& r) { return json::to_json(r); }, "KeyVerificationResponse");
      break;
    case 1:
      check_write_read_stable(
          text, [](std::string_view t) { return core::build_record_from_json(t); },
          [](const core::BuildRecord& r) { return json::to_json(r); }, "BuildRecord");
      break;
    default:
      break;
  }
  return 0;
}
