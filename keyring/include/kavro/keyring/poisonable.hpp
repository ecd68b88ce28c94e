// Moved to common; kept so that code including this path keeps building.
#pragma once

#include "kavro/common/poisonable.hpp"

namespace kavro::keyring {
using kavro::Poisonable;
}  // namespace kavro::keyring
