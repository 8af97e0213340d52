// The two senders' command lines, set up alike (frame rate, bitrate, H.264), and what our cast
// tool reports about itself when it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/cast_latency/measurement.hpp"
#include "bench/cast_latency/run_summary.hpp"

namespace tovimar::cast_latency {

// tovimar-cast to the receiver at 127.0.0.1:port, screen 0, no sound; it ends by itself a little
// after the run's warm-up, window and tail.
std::vector<std::string> cast_command(const MeasureOptions& options, std::uint16_t port,
                                      const std::string& receiver_id,
                                      const std::filesystem::path& config_dir);

// What a Linux user would run: x11grab into libx264 at the cast's settings (ultrafast,
// zerolatency, no B-pictures, the same bitrate, rate cap, buffer and group of pictures), sent as
// NUT over TCP to 127.0.0.1:port so every packet is flushed and framed as it is made.
std::vector<std::string> ffmpeg_command(const MeasureOptions& options, std::uint16_t port,
                                        int width, int height);

// From the cast tool's output: the encoder it chose, its encode latencies and its per-stage
// timing. Empty when the cast printed no summary.
struct CastReport {
    std::optional<LatencyFigures> encode;
    std::vector<StageFigure> stages;
    std::string encoder;
};
CastReport read_cast_report(const std::filesystem::path& output);

}  // namespace tovimar::cast_latency
