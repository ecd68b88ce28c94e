// The validator's run: every steward-key source asked at once, each bounded by the validator's
// time-out, then the consensus rule its mode selects.
#pragma once

#include <asio/awaitable.hpp>

#include "kavro/core/consensus_validator.hpp"
#include "kavro/core/validation/consensus.hpp"

namespace kavro::core {

// Never fails: total failure is a result too. Needs an asio executor with timers (the engine's
// runtime); the DNS lookups run as tasks of their own on it.
asio::awaitable<ValidationResult> validate_steward_key(const ConsensusValidator& validator);

}  // namespace kavro::core
