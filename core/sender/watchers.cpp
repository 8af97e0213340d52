#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/sender/cast_error.hpp"
#include "core/sender/engine_threads.hpp"
#include "core/sender/pipeline.hpp"

namespace tovimar {

CastThreads::~CastThreads() {
    if (!threads_.empty() && cast_) {
        cast_->internal_stop.store(true);
    }
    join_all();
}

void CastThreads::join_all() {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

void lock_watch_loop(std::shared_ptr<CastShared> cast, std::unique_ptr<ScreenLockProbe> probe) {
    bool last = false;
    while (!cast->stopping()) {
        if (cast->time_is_up(Clock::now())) {
            return;
        }
        bool locked = probe->locked();
        if (locked != last) {
            cast->send(cast_event::ScreenLocked{locked});
            last = locked;
        }
        std::this_thread::sleep_for(cast->timings.lock_watch_period);
    }
}

namespace {

// A reconnection never asks the user: a receiver that now wants a code fails the attempt.
std::optional<std::string> no_pairing_code(const std::string&) {
    return std::nullopt;
}

// Waits `wait` in steps; false when the cast ended meanwhile.
bool wait_unless_ending(const CastShared& cast, std::chrono::milliseconds wait) {
    const auto step = cast.timings.reconnect_step;
    Instant until = Clock::now() + wait;
    while (true) {
        if (cast.should_end()) {
            return false;
        }
        Instant now = Clock::now();
        if (now >= until) {
            return true;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
    }
}

// Completes once the cast is ending (looked at every reconnection step), or when cancelled.
asio::awaitable<void> until_cast_ends(const CastShared& cast) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cast.should_end()) {
        timer.expires_after(cast.timings.reconnect_step);
        std::error_code cancelled;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        if (cancelled) {
            co_return;
        }
    }
}

// One reconnection attempt. A receiver that accepts the connection and then answers nothing could
// hold an attempt for minutes (the link waits 130 s for each reply); a stop must not wait for
// that, so the attempt is abandoned (its connection dropped) as soon as the cast is ending.
asio::awaitable<LinkResult<Session>> reconnect_unless_ending(const CastShared& cast,
                                                             ReconnectPlan& plan) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (connect_session(plan.address, plan.identity, plan.known, plan.config,
                                             no_pairing_code, plan.receiver_id, plan.settings) ||
                             until_cast_ends(cast));
    if (outcome.index() == 0) {
        co_return std::get<0>(std::move(outcome));
    }
    co_return unexpected(LinkError(LinkError::Network{"the cast ended during the attempt"}));
}

// Takes the old session's last events for a short while (its reader sets `closed` just before it
// queues the reason); true when the receiver ended the session with one of its own reasons.
bool receiver_ended_session(CastShared& cast) {
    const Instant until = Clock::now() + cast.timings.network_watch_poll;
    while (true) {
        {
            std::lock_guard pipeline_lock(cast.pipeline.mutex);
            PipelineState& p = cast.pipeline.state;
            std::lock_guard session_lock(cast.session_slot.mutex);
            bool reason_known = p.lost_reason != kConnectionLost;  // came with the session's end
            if (cast.session_slot.session) {
                reason_known =
                    take_session_events(cast, p, *cast.session_slot.session) || reason_known;
            } else {
                reason_known = true;
            }
            if (p.end_reason || p.error) {
                return true;
            }
            if (reason_known) {
                return false;
            }
        }
        if (Clock::now() >= until || cast.should_end()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

void network_watch_loop(std::shared_ptr<CastShared> cast, std::shared_ptr<CastRuntime> runtime,
                        ReconnectPlan plan) {
    while (true) {
        std::this_thread::sleep_for(cast->timings.network_watch_poll);
        std::string reason;
        {
            std::lock_guard lock(cast->pipeline.mutex);
            const PipelineState& p = cast->pipeline.state;
            if (cast->should_end() || p.error || p.end_reason) {
                return;
            }
            if (!p.lost_reason) {
                continue;
            }
            // The lost reason stays set: it keeps the encoder idle until a new session is in.
            reason = *p.lost_reason;
        }

        // A send can find the session closed a moment before the session tells why. When the
        // receiver ended it on purpose ("replaced", "receiver_stopped", "stopped_by_receiver"), the
        // cast ends; reconnecting would cast to a receiver that said stop.
        if (receiver_ended_session(*cast)) {
            continue;  // the next round ends the thread; the supervisor ends the cast
        }

        {
            std::lock_guard lock(cast->session_slot.mutex);
            if (std::optional<Session> old = std::move(cast->session_slot.session)) {
                cast->session_slot.session.reset();
                runtime->block_on(close_session(std::move(*old)));
            }
        }
        cast->send(cast_event::Reconnecting{reason});

        std::optional<Session> fresh;
        for (std::chrono::milliseconds wait : cast->timings.reconnect_waits) {
            if (!wait_unless_ending(*cast, wait)) {
                return;
            }
            LinkResult<Session> attempt = runtime->block_on(reconnect_unless_ending(*cast, plan));
            if (!attempt && cast->should_end()) {
                return;  // abandoned for the stop: not a failure of the receiver
            }
            if (attempt) {
                fresh.emplace(std::move(attempt).value());
                break;
            }
        }

        std::lock_guard pipeline_lock(cast->pipeline.mutex);
        PipelineState& p = cast->pipeline.state;
        if (!fresh) {
            p.error = make_cast_error("network", kReceiverUnreachable);
            continue;  // the next round ends the thread; the supervisor ends the cast
        }
        p.hevc = fresh->codec() == "h265";
        {
            std::lock_guard session_lock(cast->session_slot.mutex);
            cast->session_slot.session.reset();
            cast->session_slot.session.emplace(std::move(*fresh));
        }
        p.encoder.reset();
        p.submit_times.clear();
        p.lost_reason.reset();
        p.force_keyframe = true;
        p.reconnects += 1;
        cast->send(cast_event::Reconnected{});
    }
}

}  // namespace tovimar
