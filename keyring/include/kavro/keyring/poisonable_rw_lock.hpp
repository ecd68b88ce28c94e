// Moved to common; kept so that code including this path keeps building.
#pragma once

#include "kavro/common/poisonable_rw_lock.hpp"

namespace kavro::keyring {
using kavro::PoisonableRwLock;
}  // namespace kavro::keyring
