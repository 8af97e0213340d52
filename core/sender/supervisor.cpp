/*
 * Ends a cast. supervise_loop polls the shared pipeline state until something asks the cast to
 * end. It then stops and joins the helper threads and waits a bounded time for the main loop to
 * report done. finish_cast closes the last session and sends the result. build_end_summary turns
 * the pipeline state, mailbox counts, sound packet count and stage timings into a summary or an
 * error, and emits an Ended event first.
 */
#include <algorithm>
#include <thread>

#include "core/sender/cast_error.hpp"
#include "core/sender/engine_threads.hpp"

namespace tovimar {

CastResult build_end_summary(CastShared& cast) {
    // The pipeline lock is held for the whole build, so no thread still running can change the
    // counters between reads.
    std::lock_guard lock(cast.pipeline.mutex);
    PipelineState& p = cast.pipeline.state;
    // An error's message wins over a recorded end reason, which wins over the stop flag;
    // "finished" applies only when none is set.
    std::string reason;
    if (p.error) {
        reason = p.error->message;
    } else if (p.end_reason) {
        reason = *p.end_reason;
    } else if (cast.stop->load()) {
        reason = kStoppedMessage;
    } else {
        reason = "finished";
    }
    cast.send(cast_event::Ended{reason});

    // Moved out and cleared, so the pipeline state is left empty and a second call yields no
    // latencies; then sorted ascending.
    std::vector<double> latencies = std::move(p.encode_latencies_ms);
    p.encode_latencies_ms.clear();
    std::sort(latencies.begin(), latencies.end());

    // An error still sends the Ended event above, but the error is returned in place of a summary.
    if (p.error) {
        return unexpected(*p.error);
    }
    CastSummary summary;
    summary.receiver_stats = p.receiver_stats;
    summary.encode_latencies_ms = std::move(latencies);
    summary.encoder = p.encoder_name;
    summary.end_reason = reason;
    summary.video_packets_sent = p.video_packets_sent;
    summary.video_packets_dropped = p.video_packets_dropped;
    summary.repeated_frames = p.repeated_frames;
    summary.reconnects = p.reconnects;
    summary.video_bytes = p.video_bytes;
    // Measured when the summary is built, so it includes the joins and the session close in
    // finish_cast.
    summary.duration_s = std::chrono::duration<double>(Clock::now() - cast.streaming_start).count();
    summary.frames_arrived = cast.mailbox.frames_arrived();
    summary.frames_taken = cast.mailbox.frames_taken();
    summary.audio_packets = cast.audio_packet_count.load();
    summary.final_bitrate = p.bitrate_controller.current();
    summary.bitrate_changes = p.bitrate_changes;
    summary.stage_timings = cast.stage_timing->figures();
    return summary;
}

namespace {

// Closes the cast's last session, if one is left, while holding its slot.
void close_final_session(CastShared& cast, CastRuntime& runtime) {
    std::lock_guard lock(cast.session_slot.mutex);
    if (std::optional<Session> session = std::move(cast.session_slot.session)) {
        // Moving from the optional leaves it engaged with a moved-from Session, so it is reset
        // explicitly.
        cast.session_slot.session.reset();
        runtime.block_on(close_session(std::move(*session)));
    }
}

}  // namespace

void finish_cast(const std::shared_ptr<CastShared>& cast, CastRuntime& runtime,
                 CastResultChannel::Sender& result, CastThreads helpers) {
    // Helpers are joined before the session is closed, so none of them sends through it during the
    // close, and before the summary, so the counts they update are final.
    cast->internal_stop.store(true);
    helpers.join_all();
    close_final_session(*cast, runtime);
    result.send(build_end_summary(*cast));
}

void supervise_loop(std::shared_ptr<CastShared> cast, std::shared_ptr<CastRuntime> runtime,
                    CastResultChannel::Sender result, CastThreads helpers) {
    while (true) {
        std::this_thread::sleep_for(cast->timings.supervisor_poll);
        // The lock lasts one iteration only, so the pipeline is locked for the check, not during
        // the sleep.
        std::lock_guard lock(cast->pipeline.mutex);
        const PipelineState& p = cast->pipeline.state;
        if (cast->should_end() || p.error || p.end_reason || cast->loop_done.load()) {
            break;
        }
    }
    cast->internal_stop.store(true);
    helpers.join_all();

    // Waits at most loop_done_polls × supervisor_poll for the main loop to mark itself done, then
    // finishes regardless.
    for (int i = 0; i < cast->timings.loop_done_polls && !cast->loop_done.load(); ++i) {
        std::this_thread::sleep_for(cast->timings.supervisor_poll);
    }
    finish_cast(cast, *runtime, result, std::move(helpers));
}

}  // namespace tovimar
