/*
 * Parses JSON text into a BuildRecord, returning the json::Error on failure.
 */
#include "kavro/core/registry/build_record.hpp"

namespace kavro::core {

Result<BuildRecord, json::Error> build_record_from_json(std::string_view json_text) {
  return json::from_json<BuildRecord>(json_text);
}

}  // namespace kavro::core
