// EXTRAS_REGISTRY: one process-wide map from BuildPrimitive to the validator of that
// component's manifest extras, behind a reader-writer lock and created empty on first use.
// kavro-build-verify registers none, so extras pass unexamined there.
#pragma once

#include <memory>

#include "kavro/common/result.hpp"
#include "kavro/core/build_manifest/primitive.hpp"
#include "kavro/core/error.hpp"
#include "kavro/core/json/value.hpp"

namespace kavro::core {

class ExtrasValidator {
 public:
  virtual ~ExtrasValidator() = default;
  // The component whose extras this validator checks; the registry files it under this key.
  virtual BuildPrimitive primitive() const = 0;
  // Accepts the extras, or says why not; the error reaches the caller unchanged.
  virtual Result<void, VerifyError> validate(const json::Value& extras) const = 0;
};

// Files `validator` under its primitive, replacing any earlier one, under the write lock. A
// writer that fails (out of memory) leaves the registry as it was.
void register_extras_validator(std::shared_ptr<const ExtrasValidator> validator);

// Looks up the validator for `primitive` under the read lock and runs it while the lock is
// held; without one the extras pass.
Result<void, VerifyError> validate_extras(const BuildPrimitive& primitive, const json::Value& extras);

}  // namespace kavro::core
