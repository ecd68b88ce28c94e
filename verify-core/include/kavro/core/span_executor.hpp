// Log spans that follow a coroutine across its suspension points.
//
// A coroutine may resume on any worker thread, so the thread-local spans of kavro::log cannot
// hold its spans between two resumptions. Instead a coroutine runs on a SpanExecutor: an
// executor that wraps the real one and installs a fixed SpanStack around every function it
// runs. Every resumption of a coroutine goes through its executor (asio dispatches completion
// handlers there), so the coroutine's lines are written inside its spans on whichever thread
// it resumes, and a coroutine on another executor running on the same thread never sees them.
//
//   in_span("name", {fields}, op())   op runs inside a new span, nested in the spans open where
//                                     in_span was called (captured when the awaitable is made)
//   co_spawn(with_current_spans(ex), task(), ...)
//                                     the spawned task starts inside the spawner's spans
//
// Synchronous stretches may still open a kavro::log::Span; it nests inside the installed spans.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kavro/common/log.hpp"

namespace kavro::core {

class SpanExecutor {
 public:
  SpanExecutor(asio::any_io_executor inner, log::SpanStack spans) noexcept
      : inner_(std::move(inner)), spans_(std::move(spans)) {}

  const asio::any_io_executor& inner() const noexcept { return inner_; }
  const log::SpanStack& spans() const noexcept { return spans_; }

  template <class F>
  void execute(F f) const {
    inner_.execute([spans = spans_, f = std::move(f)]() mutable {
      log::SpanScope scope(spans);
      std::move(f)();
    });
  }

  template <class Property>
    requires asio::can_query<const asio::any_io_executor&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }

  template <class Property>
    requires asio::can_require<const asio::any_io_executor&, const Property&>::value
  SpanExecutor require(const Property& p) const {
    return SpanExecutor(asio::require(inner_, p), spans_);
  }

  template <class Property>
    requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
  SpanExecutor prefer(const Property& p) const {
    return SpanExecutor(asio::prefer(inner_, p), spans_);
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.spans_ == b.spans_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  log::SpanStack spans_;
};

// The SpanExecutor inside `ex`, or null. (asio's any_executor::target does not check the type.)
inline const SpanExecutor* carried_spans(const asio::any_io_executor& ex) noexcept {
  return ex && ex.target_type() == typeid(SpanExecutor) ? ex.target<SpanExecutor>() : nullptr;
}

// `ex` (unwrapped when it already carries spans) carrying `spans`.
inline asio::any_io_executor with_spans(const asio::any_io_executor& ex, log::SpanStack spans) {
  const auto* carried = carried_spans(ex);
  return asio::any_io_executor(SpanExecutor(carried ? carried->inner() : ex, std::move(spans)));
}

// `ex` carrying the spans open on the calling thread: give it to co_spawn so the task's lines
// are written inside the spans its spawner was in.
inline asio::any_io_executor with_current_spans(const asio::any_io_executor& ex) {
  return with_spans(ex, log::current_spans());
}

namespace detail {

// Puts the awaiting side's own spans back after `op` ended. When its executor carries spans,
// the end of `op` resumed it through that executor, which installed them. A plain executor may
// have resumed it inline on the thread where `op`'s spans are still installed: one hop through
// an executor carrying the awaiting side's spans resumes it inside them.
inline asio::awaitable<void> resume_in(const asio::any_io_executor& ex, const log::SpanStack& spans) {
  if (carried_spans(ex) != nullptr) co_return;
  co_await asio::post(with_spans(ex, spans), asio::use_awaitable);
}

template <class T>
asio::awaitable<T> run_in_spans(log::SpanStack spans, asio::awaitable<T> op) {
  const auto ex = co_await asio::this_coro::executor;
  const log::SpanStack outer = log::current_spans();
  // The operation runs as a coroutine of its own so that its executor, and with it the spans
  // installed around each of its resumptions, is its own; cancellation and exceptions pass
  // through co_spawn to and from the awaiting side.
  // An exception from `op` goes on to the awaiting side after its spans are back; the
  // exception is only carried here, never handled.
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await asio::co_spawn(with_spans(ex, std::move(spans)), std::move(op), asio::use_awaitable);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await resume_in(ex, outer);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    try {
      result.emplace(co_await asio::co_spawn(with_spans(ex, std::move(spans)), std::move(op), asio::use_awaitable));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await resume_in(ex, outer);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace detail

// `op` run inside the span `name{fields}`, opened inside the spans open where in_span is called.
template <class T>
asio::awaitable<T> in_span(std::string_view name, std::vector<log::Field> fields, asio::awaitable<T> op) {
  if (!log::subscriber_installed()) return op;
  return detail::run_in_spans<T>(log::current_spans().with(name, std::move(fields)), std::move(op));
}

// The same, with the span's fields made (by `make_fields`) only when lines are written at all;
// `make_op` runs after them, so the operation may take what the fields were made from.
template <class MakeFields, class MakeOp>
auto in_span(std::string_view name, MakeFields&& make_fields, MakeOp&& make_op) -> decltype(make_op()) {
  if (!log::subscriber_installed()) return make_op();
  std::vector<log::Field> fields = make_fields();
  return in_span(name, std::move(fields), make_op());
}

}  // namespace kavro::core
