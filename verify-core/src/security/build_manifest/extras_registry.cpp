#include "kavro/core/build_manifest/extras_registry.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace kavro::core {
namespace {

// A writer that fails part-way marks the map poisoned: it may then be inconsistent, and no
// reader may trust it again.
struct ExtrasRegistry {
  std::shared_mutex lock;
  std::atomic<bool> poisoned{false};
  std::unordered_map<BuildPrimitive, std::shared_ptr<const ExtrasValidator>> validators;
};

ExtrasRegistry& registry() {
  static ExtrasRegistry instance;  // created once, on first use, by whichever thread comes first
  return instance;
}

[[noreturn]] void stop_poisoned() {
  std::fputs("extras registry poisoned\n", stderr);
  std::abort();
}

}  // namespace

void register_extras_validator(std::shared_ptr<const ExtrasValidator> validator) {
  if (!validator) return;
  ExtrasRegistry& r = registry();
  BuildPrimitive key = validator->primitive();
  std::unique_lock guard(r.lock);
  try {
    r.validators.insert_or_assign(std::move(key), std::move(validator));
  } catch (...) {
    r.poisoned.store(true);
    throw;
  }
}

Result<void, VerifyError> validate_extras(const BuildPrimitive& primitive, const json::Value& extras) {
  ExtrasRegistry& r = registry();
  std::shared_lock guard(r.lock);
  if (r.poisoned.load()) stop_poisoned();
  const auto it = r.validators.find(primitive);
  if (it == r.validators.end()) return {};
  return it->second->validate(extras);
}

}  // namespace kavro::core
