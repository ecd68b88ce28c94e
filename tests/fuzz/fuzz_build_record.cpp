// A registry build record as the host hands it to the manifest cache.
#include "fuzz_support.hpp"
#include "kavro/core/registry/build_record.hpp"

namespace core = kavro::core;
namespace json = kavro::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::check_write_read_stable(
      kavro::fuzz::as_text(data, size), [](std::string_view t) { return core::build_record_from_json(t); },
      [](const core::BuildRecord& r) { return json::to_json(r); }, "BuildRecord");
  return 0;
}
