#include "core/sender/cast_connect.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tovimar {

namespace {

// Completes once the cast is ending (looked at every poll), or when cancelled.
asio::awaitable<void> until_ending(const EndWatch& watch) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!watch.ending()) {
        timer.expires_after(watch.poll);
        std::error_code cancelled;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        if (cancelled) {
            co_return;
        }
    }
}

asio::awaitable<std::optional<LinkResult<Session>>> race(ConnectPlan& plan, AskCode ask_code,
                                                         const EndWatch& watch) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome =
        co_await (connect_session(plan.address, plan.identity, plan.known, plan.config,
                                  std::move(ask_code), plan.receiver_id, plan.settings) ||
                  until_ending(watch));
    if (outcome.index() == 0) {
        co_return std::get<0>(std::move(outcome));
    }
    co_return std::nullopt;
}

asio::awaitable<void> close_or_drop(Session session, const EndWatch& watch) {
    using namespace asio::experimental::awaitable_operators;
    co_await (close_session(std::move(session)) || until_ending(watch));
}

}  // namespace

void close_unless_ending(CastRuntime& runtime, Session session, const EndWatch& watch) {
    if (watch.ending()) {
        return;  // dropping the session drops its connection
    }
    runtime.block_on(close_or_drop(std::move(session), watch));
}

std::optional<LinkResult<Session>> connect_unless_ending(CastRuntime& runtime, ConnectPlan& plan,
                                                         AskCode ask_code, const EndWatch& watch) {
    if (watch.ending()) {
        return std::nullopt;
    }
    // The page may have paired or forgotten receivers since the cast began: the pin is checked
    // against the store as it is now (and an admission updates it under its lock).
    reload_known_receivers(plan.known);
    std::optional<LinkResult<Session>> outcome =
        runtime.block_on(race(plan, std::move(ask_code), watch));
    // A session that stood up in the same moment as the end is not used: the cast is over.
    if (outcome && watch.ending()) {
        return std::nullopt;
    }
    return outcome;
}

}  // namespace tovimar
