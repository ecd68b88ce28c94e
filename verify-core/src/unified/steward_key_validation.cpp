// The steward-key validation the attestation runs when its context names no other.
#include <mutex>

#include "kavro/core/unified/attestation_run.hpp"
#include "kavro/core/validation/steward_key_validation.hpp"

namespace kavro::core {
namespace {

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
StewardKeyValidation& override_slot() {
  static StewardKeyValidation v;
  return v;
}

}  // namespace

asio::awaitable<ValidationResult> library_steward_key_validation(const ConsensusValidator& validator) {
  StewardKeyValidation chosen;
  {
    std::lock_guard lock(override_mutex());
    chosen = override_slot();
  }
  if (chosen) co_return co_await chosen(validator);
  co_return co_await validate_steward_key(validator);
}

namespace testing {
void set_steward_key_validation(StewardKeyValidation validation) {
  std::lock_guard lock(override_mutex());
  override_slot() = std::move(validation);
}
}  // namespace testing

}  // namespace kavro::core
