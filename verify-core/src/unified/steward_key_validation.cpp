// The steward-key validation the attestation runs when its context names no other.
#include <mutex>
#include <utility>

#include "kavro/common/process_state.hpp"
#include "kavro/core/unified/attestation_run.hpp"
#include "kavro/core/validation/steward_key_validation.hpp"

namespace kavro::core {
namespace {

constinit ProcessLock g_override_mutex{AcrossFork::Hold};
constinit ProcessValue<StewardKeyValidation> g_override;

StewardKeyValidation& override_slot() { return g_override.get(); }

}  // namespace

asio::awaitable<ValidationResult> library_steward_key_validation(const ConsensusValidator& validator) {
  StewardKeyValidation chosen;
  {
    StewardKeyValidation& slot = override_slot();
    std::lock_guard lock(g_override_mutex);
    chosen = slot;
  }
  if (chosen) co_return co_await chosen(validator);
  co_return co_await validate_steward_key(validator);
}

namespace testing {
void set_steward_key_validation(StewardKeyValidation validation) {
  StewardKeyValidation& slot = override_slot();
  StewardKeyValidation previous;  // released after the lock, whatever its captures do then
  std::lock_guard lock(g_override_mutex);
  previous = std::exchange(slot, std::move(validation));
}
}  // namespace testing

}  // namespace kavro::core
