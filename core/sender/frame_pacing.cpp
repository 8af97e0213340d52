// The pacing thread: repeats the last picture when the screen delivers nothing new, and carries the
// receiver's messages into the pipeline.
#include <algorithm>
#include <thread>

#include "core/sender/pacing_rules.hpp"
#include "core/sender/pipeline.hpp"

namespace tovimar {

namespace {

// The receiver's own end reasons: the cast ends instead of reconnecting.
bool is_receiver_end_reason(const std::string& reason) {
    return reason == "replaced" || reason == "receiver_stopped" || reason == "stopped_by_receiver";
}

}  // namespace

bool take_session_events(CastShared& cast, PipelineState& p, Session& session) {
    bool ended = false;
    while (std::optional<SessionEvent> event = session.next_event()) {
        if (std::holds_alternative<SessionEvent::KeyframeRequest>(event->value)) {
            p.force_keyframe = true;
        } else if (const auto* stats = std::get_if<SessionEvent::Stats>(&event->value)) {
            p.receiver_stats = *stats;
            cast.send(cast_event::Receiver{stats->decode_ms, stats->dropped, stats->fps});
        } else if (const auto* closed = std::get_if<SessionEvent::Closed>(&event->value)) {
            ended = true;
            if (is_receiver_end_reason(closed->reason)) {
                p.end_reason = closed->reason;
            } else if (!p.lost_reason) {
                p.lost_reason = closed->reason;
            }
        }
    }
    return ended;
}

void frame_pacing_loop(std::shared_ptr<CastShared> cast) {
    using std::chrono::milliseconds;
    const std::chrono::nanoseconds still_period = cast->timings.still_repeat_period;
    auto period_of = [&](const PipelineState& p) {
        return repeat_period(p.repeat_count, p.gap_average, p.frame_interval, still_period);
    };
    while (true) {
        std::chrono::nanoseconds wait;
        {
            std::lock_guard lock(cast->pipeline.mutex);
            const PipelineState& p = cast->pipeline.state;
            if (!p.has_picture) {
                wait = p.frame_interval / 4;
            } else {
                wait = period_of(p) - (Clock::now() - p.last_send);
            }
        }
        std::this_thread::sleep_for(std::clamp<std::chrono::nanoseconds>(
            wait, milliseconds(1), cast->timings.pacing_max_sleep));

        std::lock_guard pipeline_lock(cast->pipeline.mutex);
        PipelineState& p = cast->pipeline.state;
        if (cast->should_end() || p.error || p.end_reason) {
            return;
        }
        std::lock_guard session_lock(cast->session_slot.mutex);
        if (!cast->session_slot.session) {
            continue;
        }
        Session& session = *cast->session_slot.session;
        take_session_events(*cast, p, session);
        Instant now = Clock::now();
        if (p.has_picture && now - p.last_send >= period_of(p)) {
            encode_and_send_frame(*cast, p, session, Clock::now(), true);
            if (p.repeat_count < UINT32_MAX) {
                p.repeat_count += 1;
            }
            if (p.repeat_count > kStillAfterRepeats && !p.still &&
                p.frame_interval < still_period) {
                p.still = true;
                cast->send(cast_event::Still{true});
            }
            announce_bitrate_change(*cast, p);
        }
    }
}

}  // namespace tovimar
