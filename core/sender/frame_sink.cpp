// The frame sink of every capture run: the frame limiter, the scaling into a buffer of the capture
// thread's own, and the hand-over of a taken picture to the encode thread through the mailbox.
#include "core/encode/nv12.hpp"
#include "core/sender/engine_thread.hpp"
#include "core/sender/pacing_rules.hpp"
#include "core/sender/pipeline.hpp"

namespace tovimar {

namespace {

SinkAnswer take_captured_frame(CastShared& cast, const FrameView& frame,
                               std::vector<std::uint8_t>& converted);

}  // namespace

FrameSink make_cast_frame_sink(std::shared_ptr<CastShared> cast) {
    // The sink runs on the capture's own thread: nothing may escape it. Whatever does ends the cast
    // as a failure of the engine (and is recorded for the crash report), never the process.
    // The NV12 buffer the capture's thread converts into; exchanged with the mailbox's at each
    // hand-over.
    std::vector<std::uint8_t> converted(
        std::size_t{cast->params.width} * cast->params.height * 3 / 2, 0);
    return [cast = std::move(cast),
            converted = std::move(converted)](const FrameView& frame) mutable -> SinkAnswer {
        SinkAnswer answer = SinkAnswer::Stop;
        std::string failure;
        bool finished = run_guarded("tovimar-capture", [&] {
            try {
                answer = take_captured_frame(*cast, frame, converted);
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
            return SinkAnswer::Stop;
        }
        return answer;
    };
}

namespace {

SinkAnswer take_captured_frame(CastShared& cast, const FrameView& frame,
                               std::vector<std::uint8_t>& converted) {
    if (cast.should_end() || !cast.mailbox.open()) {
        return SinkAnswer::Stop;
    }
    const Instant arrived = Clock::now();  // when the picture got into the pipeline
    const Instant counted_at = limiter_instant(frame.timing.read_ended, arrived);
    if (!cast.mailbox.arrive(counted_at)) {
        // Too soon after the last taken picture: the capture keeps its change for the instant the
        // limiter now tells, so it is sent even when the screen then stands still.
        return SinkAnswer::NotTaken;
    }
    if (frame.width <= 1 || frame.height <= 1 || frame.data == nullptr) {
        return SinkAnswer::Taken;  // nothing to show; the picture is ignored
    }
    auto scaled =
        scale_to_nv12(std::span<const std::uint8_t>(frame.data, frame.len), frame.row_pitch,
                      frame.width, frame.height, cast.params.width, cast.params.height, converted);
    if (!scaled) {
        return SinkAnswer::Taken;  // a malformed picture is ignored; the last good one stays
    }
    cast.mailbox.put(converted, TakenMoments{frame.timing, arrived, Clock::now()}, counted_at);
    return SinkAnswer::Taken;
}

}  // namespace

}  // namespace tovimar
