// The process-wide log set-up of the library and the layer that forwards events to the host.
#pragma once

#include <string>

#include "kavro/common/log.hpp"

namespace kavro::ffi {

inline constexpr std::string_view kTarget = "kavro_verify_ffi";

// Runs the one-time logging set-up; concurrent first callers wait for it to finish.
void init_logging();

// Builds the callback message of one event: the message, then ", name=value" per field.
std::string build_callback_message(const log::Event& event);

}  // namespace kavro::ffi
