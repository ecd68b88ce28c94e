// Runs an asio awaitable to completion from a test's thread, on a runtime of its own or given.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <stdexcept>

#include "kavro/core/runtime.hpp"

namespace kavro::test {

template <class T>
T run_awaitable(kavro::core::Runtime& rt, asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto fut = asio::co_spawn(rt.context(), std::move(aw), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("awaitable did not finish in time");
  return fut.get();
}

template <class T>
T run_awaitable(asio::awaitable<T> aw) {
  kavro::core::Runtime rt(2);
  return run_awaitable(rt, std::move(aw));
}

}  // namespace kavro::test
