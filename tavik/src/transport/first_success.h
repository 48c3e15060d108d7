// Races attempts that each give a value or a failure: all start at once, each
// on a strand of its own (base/strand_task.h); the first success wins and the
// others are told to stop; when every attempt failed, the failure that came
// last is the result. An exception that ends an attempt before the race is
// decided comes out of the race.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async_util.h"
#include "base/strand_task.h"
#include "tavik/transport_error.h"

namespace tavik::detail {

template <class T>
using AttemptFn = std::function<asio::awaitable<std::expected<T, TransportError>>()>;

// One attempt as a task of its own; the outcome is optional so that the
// strand task can make an empty one when the attempt threw.
template <class T>
asio::awaitable<std::optional<std::expected<T, TransportError>>> run_attempt(AttemptFn<T> attempt) {
  co_return co_await attempt();
}

template <class T>
asio::awaitable<std::expected<T, TransportError>> first_success(std::vector<AttemptFn<T>> attempts) {
  using Outcome = std::expected<T, TransportError>;
  struct State {
    State(const asio::any_io_executor& ex, std::size_t n) : done(ex, n), outcomes(n), errors(n) {}
    // The index of each attempt that ended, as it ends.
    asio::experimental::concurrent_channel<void(error_code, std::size_t)> done;
    std::mutex mutex;
    std::vector<std::optional<Outcome>> outcomes;
    std::vector<std::exception_ptr> errors;
  };
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = attempts.size();
  auto state = std::make_shared<State>(ex, n);
  std::vector<std::shared_ptr<base::StrandTask>> tasks;
  std::vector<bool> running(n, true);
  // Stops the attempts still running when the race ends, also when the race
  // itself is dropped.
  struct Stop {
    const std::vector<std::shared_ptr<base::StrandTask>>& tasks;
    const std::vector<bool>& running;
    ~Stop() {
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (running[i]) base::StrandTask::stop(tasks[i]);
      }
    }
  } stop{tasks, running};
  for (std::size_t i = 0; i < n; ++i) {
    tasks.push_back(base::spawn_on_strand(ex, run_attempt<T>(std::move(attempts[i])),
                                    [state, i](std::exception_ptr error, std::optional<Outcome> outcome) {
                                      {
                                        std::lock_guard lock(state->mutex);
                                        state->outcomes[i] = std::move(outcome);
                                        state->errors[i] = std::move(error);
                                      }
                                      state->done.try_send(error_code{}, i);
                                    }));
  }
  std::optional<TransportError> last;
  std::size_t left = n;
  while (left > 0) {
    auto [ec, i] = co_await state->done.async_receive(use_tuple);
    if (ec) co_return std::unexpected(TransportError::tcp_send(SocketErrorKind::Kind::Interrupted));
    running[i] = false;
    --left;
    std::optional<Outcome> r;
    std::exception_ptr error;
    {
      std::lock_guard lock(state->mutex);
      r = std::move(state->outcomes[i]);
      error = state->errors[i];
    }
    if (error) std::rethrow_exception(error);
    if (*r) co_return std::move(**r);
    last = std::move(r->error());
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace tavik::detail
