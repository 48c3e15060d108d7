// Races attempts that each give a value or a failure: all start at once, each
// on its own strand; the first success wins and the others are cancelled;
// when every attempt failed, the failure that came last is the result.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "async_util.h"
#include "tavik/transport_error.h"

namespace tavik::detail {

template <class T>
using AttemptFn = std::function<asio::awaitable<std::expected<T, TransportError>>()>;

template <class T>
asio::awaitable<std::expected<T, TransportError>> first_success(std::vector<AttemptFn<T>> attempts) {
  using Outcome = std::expected<T, TransportError>;
  struct State {
    explicit State(asio::any_io_executor ex, std::size_t n) : done(ex, n), signals(n) {
      for (std::size_t i = 0; i < n; ++i) strands.push_back(asio::make_strand(ex));
    }
    asio::experimental::concurrent_channel<void(error_code, std::size_t)> done;
    std::vector<asio::cancellation_signal> signals;
    // Each attempt's strand; its signal is only touched there, so that a
    // cancellation never races with the attempt's own completion.
    std::vector<asio::strand<asio::any_io_executor>> strands;
    std::mutex mutex;
    std::vector<std::optional<Outcome>> outcomes;
  };
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = attempts.size();
  auto state = std::make_shared<State>(ex, n);
  state->outcomes.resize(n);
  std::vector<bool> running(n, true);
  // Cancels the attempts still running when the race ends, also when the
  // race itself is dropped.
  struct Stop {
    std::shared_ptr<State> s;
    std::vector<bool>* running;
    ~Stop() {
      for (std::size_t i = 0; i < running->size(); ++i) {
        if ((*running)[i]) {
          asio::post(s->strands[i], [s = s, i] { s->signals[i].emit(asio::cancellation_type::all); });
        }
      }
    }
  } stop{state, &running};
  for (std::size_t i = 0; i < n; ++i) {
    auto fn = std::move(attempts[i]);
    asio::co_spawn(
        state->strands[i],
        [state, i, fn = std::move(fn)]() -> asio::awaitable<void> {
          Outcome r = co_await fn();
          {
            std::lock_guard lock(state->mutex);
            state->outcomes[i] = std::move(r);
          }
          state->done.try_send(error_code{}, i);
        },
        asio::bind_cancellation_slot(state->signals[i].slot(), asio::detached));
  }
  std::optional<TransportError> last;
  std::size_t left = n;
  while (left > 0) {
    auto [ec, i] = co_await state->done.async_receive(use_tuple);
    if (ec) co_return std::unexpected(TransportError::tcp_send(SocketErrorKind::Kind::Interrupted));
    running[i] = false;
    --left;
    Outcome r = [&] {
      std::lock_guard lock(state->mutex);
      return std::move(*state->outcomes[i]);
    }();
    if (r) co_return std::move(*r);
    last = std::move(r.error());
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace tavik::detail
