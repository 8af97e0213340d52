// The frame sink of every capture run: the frame limiter, the scaling into the last-picture buffer,
// and the hand-over of a taken picture to the encoder.
#include "core/encode/nv12.hpp"
#include "core/sender/engine_thread.hpp"
#include "core/sender/pacing_rules.hpp"
#include "core/sender/pipeline.hpp"

namespace tovimar {

namespace {

bool take_captured_frame(CastShared& cast, const FrameView& frame);

}  // namespace

FrameSink make_cast_frame_sink(std::shared_ptr<CastShared> cast) {
    // The sink runs on the capture's own thread: nothing may escape it. Whatever does ends the cast
    // as a failure of the engine (and is recorded for the crash report), never the process.
    return [cast = std::move(cast)](const FrameView& frame) -> bool {
        bool go_on = false;
        std::string failure;
        bool finished = run_guarded("tovimar-capture", [&] {
            try {
                go_on = take_captured_frame(*cast, frame);
            } catch (const std::exception& error) {
                failure = error.what();
                throw;
            }
        });
        if (!finished) {
            std::lock_guard lock(cast->pipeline.mutex);
            record_error(
                cast->pipeline.state,
                make_cast_error("other", failure.empty() ? "the capture stopped" : failure));
            return false;
        }
        return go_on;
    };
}

namespace {

bool take_captured_frame(CastShared& cast, const FrameView& frame) {
    if (cast.should_end()) {
        return false;
    }
    std::lock_guard pipeline_lock(cast.pipeline.mutex);
    PipelineState& p = cast.pipeline.state;
    if (p.error || p.end_reason) {
        return false;
    }
    p.frames_arrived += 1;
    const Instant now = Clock::now();  // also when the picture got into the pipeline
    if (!should_take_frame(p.has_picture, p.last_was_repeat, now - p.last_taken,
                           p.frame_interval)) {
        return true;
    }
    if (frame.width <= 1 || frame.height <= 1 || frame.data == nullptr) {
        return true;  // nothing to show; the picture is ignored
    }
    auto scaled = scale_to_nv12(std::span<const std::uint8_t>(frame.data, frame.len),
                                frame.row_pitch, frame.width, frame.height, cast.params.width,
                                cast.params.height, p.last_picture);
    if (!scaled) {
        return true;  // a malformed picture is ignored; the last good one stays
    }
    const Instant converted = Clock::now();
    p.gap_average = next_gap_average(p.gap_average, now - p.last_taken);
    p.last_taken = now;
    p.repeat_count = 0;
    if (p.still) {
        p.still = false;
        cast.send(cast_event::Still{false});
    }
    p.has_picture = true;
    p.frames_taken += 1;

    std::lock_guard session_lock(cast.session_slot.mutex);
    if (cast.session_slot.session) {
        const Instant handed_over = Clock::now();
        const FrameTiming& read = frame.timing;
        cast.stage_timing->picture_handed_over(
            micros_since(cast.streaming_start, handed_over),
            {read.change_seen, read.read_started, read.read_ended, now, converted, handed_over});
        encode_and_send_frame(cast, p, *cast.session_slot.session, handed_over, false);
        announce_bitrate_change(cast, p);
    }
    return true;
}

}  // namespace

}  // namespace tovimar
