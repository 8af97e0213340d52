// RunSummary: what one measured run found (one pipeline, one kind of screen, one frame rate), how
// it is kept on disk (JSON), and the Markdown table that puts our cast beside the ffmpeg pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovimar::cast_latency {

// The senders compared: our cast and the ffmpeg pipeline on an X screen, and our cast through the
// ScreenCast portal on a Wayland session.
constexpr const char* kOurCast = "cast";
constexpr const char* kFfmpegPipeline = "ffmpeg";
constexpr const char* kOurCastPortal = "cast-portal";

struct LatencyFigures {
    double p50_ms = 0;
    double p95_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
};

// One stage of the cast's way through the sender, as its summary reports it.
struct StageFigure {
    std::string stage;  // "wait", "read", "lock", "convert", "queue", "encode", "send", "total"
    double p50_ms = 0;
    double p95_ms = 0;
};

struct RunSummary {
    std::string pipeline;  // kOurCast, kFfmpegPipeline or kOurCastPortal
    std::string content;   // "desktop" or "motion"
    int fps = 0;
    double bitrate_mbps = 0;
    int width = 0;
    int height = 0;
    double window_s = 0;                     // length of the measured window
    std::uint64_t drawn = 0;                 // pictures drawn in the window and shown
    std::uint64_t delivered = 0;             // of those, decoded at the receiver
    std::optional<LatencyFigures> latency;   // screen to decoded picture; none without pictures
    std::optional<double> sender_cpu_per_s;  // CPU seconds (user + system) per second
    std::optional<std::uint64_t> sender_peak_rss;   // bytes
    std::optional<double> xserver_cpu_per_s;        // the X server's share, for context
    std::optional<LatencyFigures> sender_encode;    // the cast's own encode latencies
    std::vector<StageFigure> sender_stages;         // the cast's own per-stage timing
    std::optional<LatencyFigures> receiver_decode;  // decode time per picture at the receiver
    std::uint64_t decoded_pictures = 0;   // all pictures the receiver decoded (repeats included)
    std::uint64_t unreadable = 0;         // decoded pictures whose number did not read back
    std::uint64_t unobserved = 0;         // decoded while the observer was still busy
    std::uint32_t skipped_deadlines = 0;  // drawer deadlines missed by a whole interval
    std::uint64_t never_shown = 0;  // drawn in the window, replaced before the display showed them
    int cores = 0;
    double load_average = 0;  // one-minute load when the window began
    std::vector<std::string> notes;
};

// Nearest-rank percentiles of latencies given in any order; nothing for an empty list.
std::optional<LatencyFigures> latency_figures(std::vector<double> latencies_ms);

nlohmann::json to_json(const RunSummary& summary);
// Reads a summary written by to_json; members that are missing keep their defaults.
RunSummary summary_from_json(const nlohmann::json& json);

// The comparison table in Markdown: one row per kind of screen and frame rate that has runs,
// each cell "ours / ffmpeg (ratio)", then a row of details per run, then our cast on Wayland beside
// our cast on X11 where both ran, then where our cast's time goes: its stages inside the sender
// beside the receiver's decode and the end-to-end figures.
std::string comparison_table(const std::vector<RunSummary>& runs);

}  // namespace tovimar::cast_latency
