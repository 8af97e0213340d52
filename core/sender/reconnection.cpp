#include "core/sender/reconnection.hpp"

#include <thread>

namespace tovimar {

namespace {

// A reconnection never asks the user: a receiver that now wants a code fails the attempt.
std::optional<std::string> no_pairing_code(const std::string&) {
    return std::nullopt;
}

// Waits `wait` in steps; false when the cast ended meanwhile.
bool wait_unless_ending(const CastShared& cast, std::chrono::milliseconds wait) {
    const auto step = cast.timings.reconnect_step;
    const Instant until = Clock::now() + wait;
    while (true) {
        if (cast.should_end()) {
            return false;
        }
        const Instant now = Clock::now();
        if (now >= until) {
            return true;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
    }
}

}  // namespace

Reconnection reconnect(const CastShared& cast, CastRuntime& runtime, ConnectPlan& plan) {
    const EndWatch watch{[&cast] { return cast.should_end(); }, cast.timings.reconnect_step};
    for (std::chrono::milliseconds wait : cast.timings.reconnect_waits) {
        if (!wait_unless_ending(cast, wait)) {
            return Reconnection{std::nullopt, true};
        }
        std::optional<LinkResult<Session>> attempt =
            connect_unless_ending(runtime, plan, no_pairing_code, watch);
        if (!attempt) {
            return Reconnection{std::nullopt, true};
        }
        if (*attempt) {
            return Reconnection{std::move(*attempt).value(), false};
        }
        // A failed attempt's error is not kept: the next wait and attempt follow.
    }
    return Reconnection{};
}

}  // namespace tovimar
