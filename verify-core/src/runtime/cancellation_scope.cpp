#include "kavro/core/cancellation_scope.hpp"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <system_error>
#include <typeinfo>

#include "kavro/core/span_executor.hpp"

namespace kavro::core {

std::shared_ptr<CancellationScope> CancellationScope::create(const asio::any_io_executor& ex) {
  std::shared_ptr<CancellationScope> scope(new CancellationScope());
  if (auto parent = of(ex)) {
    scope->parent_ = parent;
    scope->strand_ = parent->strand_;
    scope->inner_ = ex;
    bool parent_stopped = false;
    {
      std::lock_guard lock(parent->mutex_);
      parent_stopped = parent->stopped();
      if (!parent_stopped) parent->parts_.push_back(scope);
    }
    if (parent_stopped) scope->stop();
  } else {
    scope->strand_ = asio::make_strand(ex);
    scope->inner_ = scope->strand_;
  }
  return scope;
}

asio::any_io_executor CancellationScope::executor() { return ScopeExecutor(shared_from_this(), inner_); }

asio::cancellation_slot CancellationScope::new_slot() {
  std::lock_guard lock(mutex_);
  signals_.push_back(std::make_unique<asio::cancellation_signal>());
  return signals_.back()->slot();
}

void CancellationScope::stop() {
  if (stopped_.exchange(true)) return;
  std::vector<std::shared_ptr<CancellationScope>> parts;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : parts_)
      if (auto part = weak.lock()) parts.push_back(std::move(part));
  }
  for (auto& part : parts) part->stop();
  gate_.close();
  // The signals belong to the strand: they are fired there, by this or by the next handler of
  // the work, whichever comes first.
  asio::post(strand_, [self = shared_from_this()] { self->fire_pending(); });
}

void CancellationScope::fire_pending() {
  std::vector<asio::cancellation_signal*> to_fire;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = fired_count_; i < signals_.size(); ++i) to_fire.push_back(signals_[i].get());
    fired_count_ = signals_.size();
  }
  // Outside the lock: cancellation handlers may start new operations that ask for slots.
  for (auto* signal : to_fire) signal->emit(asio::cancellation_type::terminal);
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
  }
  fired_cv_.notify_all();
}

bool CancellationScope::wait_until_cancelled(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return fired_cv_.wait_until(lock, until, [&] { return fired_; });
}

std::shared_ptr<CancellationScope> CancellationScope::of(const asio::any_io_executor& ex) {
  // Work inside a log span runs on an executor that carries the span around the scope's own, and
  // a race runs on a strand of its own over it: look through both. asio's target() casts
  // without looking, so the type is checked first.
  using Strand = asio::strand<asio::any_io_executor>;
  asio::any_io_executor at = ex;
  for (;;) {
    if (const auto* carried = carried_spans(at)) {
      at = carried->inner();
    } else if (at && at.target_type() == typeid(Strand)) {
      at = at.target<Strand>()->get_inner_executor();
    } else {
      break;
    }
  }
  if (!at || at.target_type() != typeid(ScopeExecutor)) return nullptr;
  return at.target<ScopeExecutor>()->scope();
}

asio::awaitable<void> end_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const auto scope = CancellationScope::of(co_await asio::this_coro::executor);
  if (state.cancelled() != asio::cancellation_type::none || (scope && scope->stopped()))
    throw std::system_error(asio::error::operation_aborted);
}

asio::cancellation_slot scope_cancellation_slot(const asio::any_io_executor& ex) {
  if (auto scope = CancellationScope::of(ex)) return scope->new_slot();
  return {};
}

}  // namespace kavro::core
