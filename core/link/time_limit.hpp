// within(): runs one asynchronous step of the link under a time limit.
//
// Every wait on a receiver is bounded (connect, TLS handshake, each reply, silence while
// streaming). The step and a timer race; whichever ends first wins and the other is cancelled, so
// a step that runs out of time is abandoned, and its connection is not read again afterwards.
// The step must report failures as values (it must not throw).
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovimar {

namespace detail {
// Waits for the timer; completes normally when it expires and also when it is cancelled.
inline asio::awaitable<void> wait_for(asio::steady_timer& timer) {
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}
}  // namespace detail

// The step's value, or nothing when the limit passed first.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                         asio::awaitable<T> step) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(step) || detail::wait_for(timer));
    if (outcome.index() == 0) {
        co_return std::optional<T>(std::get<0>(std::move(outcome)));
    }
    co_return std::nullopt;
}

}  // namespace tovimar
