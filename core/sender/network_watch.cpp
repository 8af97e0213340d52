// The network watch thread: notices a lost link, closes the old session, tells the application and
// hands the reconnection policy's new session to the pipeline.
#include <thread>

#include "core/sender/cast_error.hpp"
#include "core/sender/engine_threads.hpp"
#include "core/sender/pipeline.hpp"
#include "core/sender/reconnection.hpp"

namespace tovimar {

namespace {

// Waits for the link to be lost: its reason, or nothing when the cast is over first. The lost
// reason stays set: it keeps the encoder idle until a new session is in.
std::optional<std::string> wait_for_lost_link(const std::shared_ptr<CastShared>& cast) {
    while (true) {
        std::this_thread::sleep_for(cast->timings.network_watch_poll);
        std::lock_guard lock(cast->pipeline.mutex);
        const PipelineState& p = cast->pipeline.state;
        if (cast->should_end() || p.error || p.end_reason) {
            return std::nullopt;
        }
        if (p.lost_reason) {
            return *p.lost_reason;
        }
    }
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

// Closes the lost session while holding its slot (the picture threads wait meanwhile). A close
// that waits on a receiver that stopped reading is cut short when the cast ends.
void close_lost_session(CastShared& cast, CastRuntime& runtime) {
    std::lock_guard lock(cast.session_slot.mutex);
    if (std::optional<Session> old = std::move(cast.session_slot.session)) {
        cast.session_slot.session.reset();
        const EndWatch watch{[&cast] { return cast.should_end(); }, cast.timings.reconnect_step};
        close_unless_ending(runtime, std::move(*old), watch);
    }
}

// Puts the new session in and lets the pipeline start afresh: a new encoder (the codec may have
// changed) and a key frame.
void install_session(CastShared& cast, Session fresh) {
    std::lock_guard pipeline_lock(cast.pipeline.mutex);
    PipelineState& p = cast.pipeline.state;
    p.hevc = fresh.codec() == "h265";
    {
        std::lock_guard session_lock(cast.session_slot.mutex);
        cast.session_slot.session.reset();
        cast.session_slot.session.emplace(std::move(fresh));
        cast.time_link_writes(*cast.session_slot.session);
    }
    p.encoder.reset();
    p.submit_times.clear();
    p.lost_reason.reset();
    p.force_keyframe = true;
    p.reconnects += 1;
    cast.send(cast_event::Reconnected{});
}

}  // namespace

void network_watch_loop(std::shared_ptr<CastShared> cast, std::shared_ptr<CastRuntime> runtime,
                        ConnectPlan plan) {
    while (std::optional<std::string> reason = wait_for_lost_link(cast)) {
        // A send can find the session closed a moment before the session tells why. When the
        // receiver ended it on purpose ("replaced", "receiver_stopped", "stopped_by_receiver"), the
        // cast ends; reconnecting would cast to a receiver that said stop.
        if (receiver_ended_session(*cast)) {
            continue;  // the next round ends the thread; the supervisor ends the cast
        }
        // Told first: closing a session whose receiver stopped reading takes up to its close
        // limit, and the user should not see "casting" meanwhile.
        cast->send(cast_event::Reconnecting{*reason});
        close_lost_session(*cast, *runtime);

        Reconnection outcome = reconnect(*cast, *runtime, plan);
        if (outcome.abandoned) {
            return;
        }
        if (!outcome.session) {
            std::lock_guard lock(cast->pipeline.mutex);
            cast->pipeline.state.error = make_cast_error("network", kReceiverUnreachable);
            continue;  // the next round ends the thread; the supervisor ends the cast
        }
        install_session(*cast, std::move(*outcome.session));
    }
}

}  // namespace tovimar
