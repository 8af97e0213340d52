/*
 * Builds one cast's shared state. Both the pipeline's last picture and the mailbox are sized for
 * one NV12 picture at the encoded size. The two helpers work on pipeline state while the caller
 * holds the Pipeline lock.
 */
#include "core/sender/cast_shared.hpp"

#include <cstdlib>

#include "core/sender/capture_run.hpp"
#include "core/sender/pacing_rules.hpp"
#include "core/sender/pipeline.hpp"

namespace tovimar {

// NV12 is width x height luma bytes plus half that again of chroma: 640x360 gives 230400 + 115200
// = 345600 zeroed bytes, widened to size_t before multiplying.
PipelineState::PipelineState(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                             std::chrono::nanoseconds interval, bool use_hevc, Instant now)
    : last_picture(std::size_t{width} * height * 3 / 2, 0),
      bitrate_controller(bitrate, now),
      last_send(now),
      frame_interval(interval),
      hevc(use_hevc) {}

CastSwitches CastSwitches::from_environment() {
    CastSwitches switches;
    switches.external_encoder = external_encoder_requested();
    // Only the variable's presence is tested, not its value.
    switches.simulate_congestion = std::getenv("TOVIMAR_SIMULATE_CONGESTION") != nullptr;
    return switches;
}

CastShared::CastShared(const CastConfig& config, StatusCallback status_callback, StopFlag stop_flag,
                       EncoderParams encoder_params, CastSwitches cast_switches, Instant start,
                       std::uint32_t width, std::uint32_t height, bool hevc,
                       std::shared_ptr<SinkReadiness> readiness)
    : timings(config.timings),
      switches(cast_switches),
      time_limit(config.time_limit),
      streaming_start(start),
      frame_interval(cast_frame_interval(config.fps)),
      params(encoder_params),
      capture_settings(cast_capture_settings(config)),
      status(std::move(status_callback)),
      stop(std::move(stop_flag)),
      pipeline(width, height, config.bitrate, frame_interval, hevc, Clock::now()),
      mailbox(std::size_t{width} * height * 3 / 2, frame_interval, Clock::now(),
              std::move(readiness)) {}

EncoderOpening CastShared::encoder_opening() const {
    EncoderOpening opening;
    opening.external = switches.external_encoder;
    // The lambda captures this, so the opening must not outlive the CastShared; stopping() covers
    // both the user's stop and the supervisor's internal stop.
    opening.give_up = [this] { return stopping(); };
    return opening;
}

// Later errors are dropped, so the cast ends with the first failure recorded.
void record_error(PipelineState& pipeline, CastError error) {
    if (!pipeline.error) {
        pipeline.error = std::move(error);
    }
}

void announce_bitrate_change(const CastShared& cast, PipelineState& pipeline) {
    // Cleared before sending, so each change is announced once; the callback runs with the
    // caller's locks held.
    if (pipeline.bitrate_changed) {
        const std::uint32_t bps = *pipeline.bitrate_changed;
        pipeline.bitrate_changed.reset();
        cast.send(cast_event::Bitrate{bps});
    }
}

}  // namespace tovimar
