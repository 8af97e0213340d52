// The pacing thread, which is also the encode thread: it encodes each new picture the capture puts
// into the mailbox, repeats the last picture when the screen delivers nothing new, and carries the
// receiver's messages into the pipeline.
#include <algorithm>
#include <optional>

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

namespace {

// A new picture from the mailbox becomes the last picture: the repeats start again from it and a
// still screen is over. Its moments, or nothing when no picture waits.
std::optional<TakenMoments> take_new_picture(CastShared& cast, PipelineState& p) {
    std::optional<TakenMoments> taken = cast.mailbox.take(p.last_picture);
    if (!taken) {
        return std::nullopt;
    }
    p.repeat_count = 0;
    if (p.still) {
        p.still = false;
        cast.send(cast_event::Still{false});
    }
    p.has_picture = true;
    return taken;
}

// Encodes and sends the new picture, with its way through the sender for the stage timing.
void send_new_picture(CastShared& cast, PipelineState& p, Session& session,
                      const TakenMoments& taken) {
    const Instant handed_over = Clock::now();
    const FrameTiming& read = taken.read;
    cast.stage_timing->picture_handed_over(micros_since(cast.streaming_start, handed_over),
                                           {read.change_seen, read.read_started, read.read_ended,
                                            taken.arrived, taken.converted, handed_over});
    encode_and_send_frame(cast, p, session, handed_over, false);
    cast.mailbox.note_sent(p.last_was_repeat);
    announce_bitrate_change(cast, p);
}

// Sends the last picture again, and tells the receiver once it has stood still long enough.
void send_repeat(CastShared& cast, PipelineState& p, Session& session,
                 std::chrono::nanoseconds still_period) {
    encode_and_send_frame(cast, p, session, Clock::now(), true);
    cast.mailbox.note_sent(p.last_was_repeat);
    if (p.repeat_count < UINT32_MAX) {
        p.repeat_count += 1;
    }
    if (p.repeat_count > kStillAfterRepeats && !p.still && p.frame_interval < still_period) {
        p.still = true;
        cast.send(cast_event::Still{true});
    }
    announce_bitrate_change(cast, p);
}

// The encode thread's work after a wait; false when the cast is over.
bool encode_step(CastShared& cast, std::chrono::nanoseconds still_period) {
    std::lock_guard pipeline_lock(cast.pipeline.mutex);
    PipelineState& p = cast.pipeline.state;
    if (cast.should_end() || p.error || p.end_reason) {
        return false;
    }
    // Taken also without a session: the picture is what the next session starts with.
    const std::optional<TakenMoments> taken = take_new_picture(cast, p);
    std::lock_guard session_lock(cast.session_slot.mutex);
    if (!cast.session_slot.session) {
        return true;
    }
    Session& session = *cast.session_slot.session;
    take_session_events(cast, p, session);
    if (taken) {
        send_new_picture(cast, p, session, *taken);
    } else if (p.has_picture && Clock::now() - p.last_send >=
                                    repeat_period(p.repeat_count, cast.mailbox.gap_average(),
                                                  p.frame_interval, still_period)) {
        send_repeat(cast, p, session, still_period);
    }
    return true;
}

void pace_and_encode(CastShared& cast) {
    using std::chrono::milliseconds;
    const std::chrono::nanoseconds still_period = cast.timings.still_repeat_period;
    while (true) {
        std::chrono::nanoseconds wait;
        {
            std::lock_guard lock(cast.pipeline.mutex);
            const PipelineState& p = cast.pipeline.state;
            if (!p.has_picture) {
                wait = p.frame_interval / 4;
            } else {
                wait = repeat_period(p.repeat_count, cast.mailbox.gap_average(), p.frame_interval,
                                     still_period) -
                       (Clock::now() - p.last_send);
            }
        }
        // A new picture ends the wait at once; a repeat waits at least 1 ms.
        cast.mailbox.wait_for_picture(std::clamp<std::chrono::nanoseconds>(
            wait, milliseconds(1), cast.timings.pacing_max_sleep));
        if (!encode_step(cast, still_period)) {
            return;
        }
    }
}

}  // namespace

void frame_pacing_loop(std::shared_ptr<CastShared> cast) {
    // However the loop ends (the cast's end, a failure), the capture is told to stop.
    struct CloseMailbox {
        PictureMailbox& mailbox;
        ~CloseMailbox() { mailbox.close(); }
    } close_mailbox{cast->mailbox};
    try {
        pace_and_encode(*cast);
    } catch (const std::exception& error) {
        // Nothing is encoded any more: the cast ends as a failure of the engine (the thread's
        // guard records the crash).
        std::lock_guard lock(cast->pipeline.mutex);
        record_error(cast->pipeline.state, make_cast_error("other", error.what()));
        throw;
    }
}

}  // namespace tovimar
