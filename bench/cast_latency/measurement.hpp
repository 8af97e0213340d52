// One measured run: a screen drawn with numbered pictures, one sender (our cast or the ffmpeg
// pipeline) sending it to a receiver on loopback that decodes every picture and reads its number
// back, and what the sender cost while it ran.
//
// The run goes: start the receiver and the drawer, start the sender, wait for the first readable
// picture, let the stream settle for the warm-up, then measure for the window: every picture
// drawn in the window is matched with the first decoded picture that shows its number. A short
// tail after the window lets the last pictures arrive before everything is ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/cast_latency/run_summary.hpp"
#include "bench/cast_latency/screen_content.hpp"
#include "core/common/result.hpp"

namespace tovimar::cast_latency {

struct MeasureOptions {
    std::string pipeline = kOurCast;  // kOurCast or kFfmpegPipeline
    ContentKind content = ContentKind::Desktop;
    int fps = 30;
    double bitrate_mbps = 8;
    std::chrono::milliseconds window{10'000};
    std::chrono::milliseconds warmup{1'000};
    // After the window, pictures still on their way get this long to arrive.
    std::chrono::milliseconds tail{1'000};
    // The sender must deliver a readable picture within this time of its start.
    std::chrono::milliseconds first_picture_limit{30'000};
    std::string display;            // the X display drawn on and captured
    std::filesystem::path out_dir;  // where the run's files go
    std::string cast_program = "tovimar-cast";
    std::string ffmpeg_program = "ffmpeg";
    std::optional<pid_t> xserver_pid;  // when given, its CPU share is reported too
    std::string sender_cores;          // when given (taskset's list), the sender runs only there
    // When set, the window goes on past its length until a picture drawn in it has arrived (at
    // most first_picture_limit longer): a busy machine may hold the sender up for a whole short
    // window. The per-second figures use the window as it was.
    bool window_until_delivered = false;
    // Our cast's x264 thread count ("auto": libavcodec's own choice); empty: the cast's own rule.
    std::string x264_threads;
};

// The run's base name: "<content>-<fps>-<pipeline>".
std::string run_name(const MeasureOptions& options);

// Runs the measurement and writes into out_dir: <name>.summary.json, <name>.latencies (sorted
// latencies in ms with their cumulative share, for plotting), <name>.sender.out (the sender's
// output). The sender's error output is this program's own.
Result<RunSummary, std::string> measure(const MeasureOptions& options);

}  // namespace tovimar::cast_latency
