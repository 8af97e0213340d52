#include "core/sender/cast_shared.hpp"

namespace tovimar {

PipelineState::PipelineState(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate,
                             std::chrono::nanoseconds interval, bool use_hevc, Instant now)
    : last_picture(std::size_t{width} * height * 3 / 2, 0),
      bitrate_controller(bitrate, now),
      last_send(now),
      last_taken(now),
      gap_average(interval),
      frame_interval(interval),
      hevc(use_hevc) {}

CastShared::CastShared(const CastConfig& config, StatusCallback status_callback, StopFlag stop_flag,
                       EncoderParams encoder_params, Instant start, std::uint32_t width,
                       std::uint32_t height, bool hevc)
    : timings(config.timings),
      time_limit(config.time_limit),
      streaming_start(start),
      frame_interval(std::chrono::microseconds(1'000'000 / config.fps)),
      params(encoder_params),
      status(std::move(status_callback)),
      stop(std::move(stop_flag)),
      pipeline(width, height, config.bitrate, frame_interval, hevc, Clock::now()) {}

}  // namespace tovimar
