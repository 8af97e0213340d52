/*
 * Builds the argument vectors for the two compared senders, tovimar-cast and an ffmpeg x11grab
 * pipeline, from the same MeasureOptions, and reads back what the cast tool reports. Both commands
 * carry the frame rate and a bitrate converted from megabits to whole bits per second in the same
 * way. The ffmpeg command additionally scales screens larger than the 1920x1080 box and fixes its
 * rate cap, buffer and keyframe spacing. read_cast_report scans the output line by line and parses
 * only lines that begin with '{'. Later lines overwrite what earlier ones set.
 */
#include "bench/cast_latency/sender_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

namespace tovimar::cast_latency {

namespace {

// Our cast ends by itself this long after the window and tail (its own time limit counts from its
// streaming start, which comes a little before the first picture reaches us).
constexpr std::chrono::seconds kCastEndMargin{2};
// The box our cast fits the screen into (the application's largest picture).
constexpr int kLargestSentWidth = 1920;
constexpr int kLargestSentHeight = 1080;

}  // namespace

std::vector<std::string> cast_command(const MeasureOptions& options, std::uint16_t port,
                                      const std::string& receiver_id,
                                      const std::filesystem::path& config_dir) {
    // The warm-up, window and tail are summed and truncated to whole seconds before the margin is
    // added. For example, 3 s + 10 s + 1.5 s gives 14 s, so --seconds is 16.
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(
                           options.warmup + options.window + options.tail) +
                       kCastEndMargin;
    // The receiver is always on the loopback address at the given port. Megabits are rounded to
    // whole bits per second, so 8 becomes 8000000 and 2.5 becomes 2500000.
    return {options.cast_program,
            "--receiver",
            "127.0.0.1:" + std::to_string(port),
            "--id",
            receiver_id,
            "--screen",
            "0",
            "--fps",
            std::to_string(options.fps),
            "--bitrate",
            std::to_string(static_cast<long long>(std::llround(options.bitrate_mbps * 1e6))),
            "--codec",
            "h264",
            "--seconds",
            std::to_string(total.count()),
            "--config-dir",
            config_dir.string()};
}

std::vector<std::string> ffmpeg_command(const MeasureOptions& options, std::uint16_t port,
                                        int width, int height) {
    // The same rounding as the cast's --bitrate, so both commands carry the same number.
    const auto bitrate = static_cast<long long>(std::llround(options.bitrate_mbps * 1e6));
    // Capture options precede -i, and the display from the options is the x11grab input.
    // -draw_mouse 0 leaves the pointer out, and -an drops audio.
    std::vector<std::string> command = {options.ffmpeg_program,
                                        "-hide_banner",
                                        "-nostdin",
                                        "-nostats",
                                        "-loglevel",
                                        "warning",
                                        "-f",
                                        "x11grab",
                                        "-framerate",
                                        std::to_string(options.fps),
                                        "-video_size",
                                        std::to_string(width) + "x" + std::to_string(height),
                                        "-draw_mouse",
                                        "0",
                                        "-i",
                                        options.display,
                                        "-an"};
    // Only a screen wider or taller than 1920x1080 is scaled; smaller ones are sent at their own
    // size.
    if (width > kLargestSentWidth || height > kLargestSentHeight) {
        // Our cast fits a larger screen into 1080p; the user would ask ffmpeg for the same.
        const double scale = std::min(static_cast<double>(kLargestSentWidth) / width,
                                      static_cast<double>(kLargestSentHeight) / height);
        const auto even = [scale](int side) {
            // Each side is truncated and then rounded down to an even number, since yuv420p needs
            // even sizes. At scale 0.675, 2560 becomes 1728 and 1600 becomes 1080.
            return std::to_string(static_cast<int>(side * scale) / 2 * 2);
        };
        command.insert(command.end(),
                       {"-vf", "scale=" + even(width) + ":" + even(height) + ":flags=bilinear"});
    }
    // -bufsize is two pictures' worth of bits, for example 2 * 8000000 / 60 = 266666 at 8 Mb/s and
    // 60 fps. -g sets a keyframe every 2 * fps pictures. The output URL stays the last argument.
    const std::vector<std::string> encoding = {"-c:v",
                                               "libx264",
                                               "-preset",
                                               "ultrafast",
                                               "-tune",
                                               "zerolatency",
                                               "-bf",
                                               "0",
                                               "-pix_fmt",
                                               "yuv420p",
                                               "-b:v",
                                               std::to_string(bitrate),
                                               "-maxrate",
                                               std::to_string(bitrate),
                                               "-bufsize",
                                               std::to_string(2 * bitrate / options.fps),
                                               "-g",
                                               std::to_string(2 * options.fps),
                                               "-f",
                                               "nut",
                                               "-flush_packets",
                                               "1",
                                               "tcp://127.0.0.1:" + std::to_string(port)};
    command.insert(command.end(), encoding.begin(), encoding.end());
    return command;
}

// A missing or unreadable file gives an empty report, because getline then reads nothing.
CastReport read_cast_report(const std::filesystem::path& output) {
    std::ifstream file(output);
    CastReport report;
    for (std::string line; std::getline(file, line);) {
        // Event lines, which do not start with '{', are skipped.
        if (line.empty() || line.front() != '{') {
            continue;
        }
        // With exceptions turned off, a malformed line parses to a discarded value that is not an
        // object, so none of the checks below match it.
        const auto json = nlohmann::json::parse(line, nullptr, false);
        const nlohmann::json* found = nullptr;
        // Latencies come from the top level, or else from a summary object. found points into json
        // and is used before json is destroyed at the end of this iteration.
        if (json.is_object() && json.contains("encode_latencies_ms")) {
            found = &json["encode_latencies_ms"];
        } else if (json.is_object() && json.contains("summary") && json["summary"].is_object() &&
                   json["summary"].contains("encode_latencies_ms")) {
            found = &json["summary"]["encode_latencies_ms"];
        }
        if (json.is_object() && json.contains("encoder") && json["encoder"].is_string()) {
            report.encoder = json["encoder"].get<std::string>();
        }
        if (json.is_object() && json.contains("stage_timings") &&
            json["stage_timings"].is_array()) {
            // A new stage list replaces any earlier one. An entry lacking a string stage or
            // numeric p50_ms and p95_ms is dropped, since value() gives null for a missing key.
            report.stages.clear();
            for (const auto& stage : json["stage_timings"]) {
                if (stage.is_object() && stage.contains("stage") && stage["stage"].is_string() &&
                    stage.value("p50_ms", nlohmann::json()).is_number() &&
                    stage.value("p95_ms", nlohmann::json()).is_number()) {
                    report.stages.push_back(StageFigure{stage["stage"].get<std::string>(),
                                                        stage["p50_ms"].get<double>(),
                                                        stage["p95_ms"].get<double>()});
                }
            }
        }
        // A latency array replaces any earlier figures, and its non-numeric entries are skipped.
        if (found && found->is_array()) {
            std::vector<double> latencies;
            for (const auto& value : *found) {
                if (value.is_number()) {
                    latencies.push_back(value.get<double>());
                }
            }
            report.encode = latency_figures(std::move(latencies));
        }
    }
    return report;
}

}  // namespace tovimar::cast_latency
