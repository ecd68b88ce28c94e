#include "kavro/core/build_manifest/extras_registry.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kavro/common/process_state.hpp"

namespace kavro::core {
namespace {

using ValidatorMap = std::unordered_map<BuildPrimitive, std::shared_ptr<const ExtrasValidator>>;

// A writer builds a changed copy of the map and puts it in place with one store, so the map a
// reader (or a forked child) finds is always whole: a writer that fails part-way leaves it as
// it was, and a child may start with the lock unlocked. A validator runs under the read lock
// and may do anything there, so a fork must not wait for that lock.
struct ExtrasRegistry {
  ProcessSharedLock lock{AcrossFork::Reset};
  std::atomic<const ValidatorMap*> validators{new ValidatorMap()};
};

// Created once, on first use, by whichever thread comes first; never destroyed.
constinit ProcessValue<ExtrasRegistry> g_registry;

ExtrasRegistry& registry() { return g_registry.get(); }

}  // namespace

void register_extras_validator(std::shared_ptr<const ExtrasValidator> validator) {
  if (!validator) return;
  ExtrasRegistry& r = registry();
  BuildPrimitive key = validator->primitive();
  std::unique_ptr<const ValidatorMap> replaced;  // freed after the lock: no reader is left on it
  std::unique_lock guard(r.lock);
  auto changed = std::make_unique<ValidatorMap>(*r.validators.load());
  changed->insert_or_assign(std::move(key), std::move(validator));
  replaced.reset(r.validators.exchange(changed.release()));
}

Result<void, VerifyError> validate_extras(const BuildPrimitive& primitive, const json::Value& extras) {
  ExtrasRegistry& r = registry();
  std::shared_lock guard(r.lock);
  const ValidatorMap& validators = *r.validators.load();
  const auto it = validators.find(primitive);
  if (it == validators.end()) return {};
  return it->second->validate(extras);
}

}  // namespace kavro::core
