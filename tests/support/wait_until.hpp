// Waiting for the event a test needs (a line logged, a request on a server's log, a flag set by
// another thread) instead of sleeping for a time that stands in for it.
//
//   ASSERT_TRUE(wait_until([&] { return server->requests().size() == 1; }));
#pragma once

#include <chrono>
#include <thread>

namespace kavro::test {

// Generous on purpose: the limit only ends a test whose event never comes, so a loaded machine
// must never reach it while the event is on its way.
inline constexpr std::chrono::seconds kEventLimit{30};

// Asks `done` until it answers true or `limit` has passed, and returns its last answer.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = kEventLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kavro::test
