// What the measurement reads from the cast tool's output: its events come first, one a line, and
// its result last as one JSON line (a summary, or a failure without one).
#include "bench/cast_latency/sender_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace tovimar::cast_latency {
namespace {

// Writes the text to a file in the temporary directory named after this process's id, parses it,
// and removes it.
CastReport report_of(const std::string& output) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tovimar-cast-report-" + std::to_string(getpid()) + ".out");
    // The temporary stream is flushed and closed at the end of this statement, before the read.
    std::ofstream(path) << output;
    auto report = read_cast_report(path);
    std::filesystem::remove(path);
    return report;
}

TEST(CastReport, TakesTheEncoderAndItsLatenciesFromTheSummary) {
    // Four event lines precede the JSON result line, the only one the parser reads.
    const auto report = report_of(
        "Connecting\n"
        "Casting { receiver: \"Latency Receiver\", width: 1920, height: 1080, format: \"h264\" }\n"
        "Bitrate(8000000)\n"
        "Ended(\"stopped\")\n"
        R"({"receiver_stats":null,"encode_latencies_ms":[1.0,2.0,3.0,4.0],"encoder":"x264",)"
        R"("end_reason":"stopped","video_packets_sent":4,"stage_timings":[)"
        R"({"stage":"read","count":4,"p50_ms":0.41,"p95_ms":0.93},{"stage":"send"},)"
        R"({"stage":"total","count":4,"p50_ms":6.01,"p95_ms":9.5}]})"
        "\n");
    EXPECT_EQ(report.encoder, "x264");
    ASSERT_TRUE(report.encode);
    // The test expects the lower of the two middle values, 2.0, as p50 of the four latencies.
    EXPECT_EQ(report.encode->p50_ms, 2.0);
    EXPECT_EQ(report.encode->max_ms, 4.0);
    ASSERT_EQ(report.stages.size(), 2u);  // a stage without figures is left out
    EXPECT_EQ(report.stages[0].stage, "read");
    EXPECT_EQ(report.stages[0].p95_ms, 0.93);
    EXPECT_EQ(report.stages[1].stage, "total");
    EXPECT_EQ(report.stages[1].p50_ms, 6.01);
}

// A failure object has none of the keys read, malformed JSON is discarded, and an empty file has
// no lines. Each case leaves the report empty.
TEST(CastReport, AFailedOrSilentCastReportsNothing) {
    for (const std::string& output :
         {std::string(R"({"kind":"network","message":"the receiver could not be reached"})"),
          std::string("Connecting\n{not json\n"), std::string()}) {
        const auto report = report_of(output);
        EXPECT_EQ(report.encoder, "") << output;
        EXPECT_FALSE(report.encode) << output;
    }
}

// Different ports for the two senders show that each command carries its own.
TEST(SenderCommands, BothSendersGetTheSameRateAndBitrate) {
    MeasureOptions options;
    options.fps = 60;
    options.bitrate_mbps = 8;
    options.display = ":5";
    const auto cast = cast_command(options, 4000, "receiver", "/tmp/config");
    const auto ffmpeg = ffmpeg_command(options, 4001, 1920, 1080);
    // Returns the argument after flag, or an empty text when the flag is absent or last.
    const auto after = [](const std::vector<std::string>& argv, const std::string& flag) {
        const auto found = std::find(argv.begin(), argv.end(), flag);
        return found == argv.end() || found + 1 == argv.end() ? std::string() : *(found + 1);
    };
    EXPECT_EQ(after(cast, "--fps"), "60");
    EXPECT_EQ(after(ffmpeg, "-framerate"), "60");
    EXPECT_EQ(after(cast, "--bitrate"), "8000000");
    EXPECT_EQ(after(ffmpeg, "-b:v"), "8000000");
    EXPECT_EQ(after(ffmpeg, "-maxrate"), "8000000");
    EXPECT_EQ(after(cast, "--receiver"), "127.0.0.1:4000");
    // The ffmpeg output URL is the last argument.
    EXPECT_EQ(ffmpeg.back(), "tcp://127.0.0.1:4001");
    EXPECT_EQ(after(ffmpeg, "-i"), ":5");
}

TEST(SenderCommands, FfmpegFitsALargerScreenIntoTheCastsBox) {
    MeasureOptions options;
    options.display = ":5";
    struct Case {
        int width;
        int height;
        std::string scale;  // empty: sent at the screen's size
    };
    // 1280x720 lies inside the box and is left unscaled, 3840x2160 scales by exactly 0.5, and
    // 2560x1600 is limited by its height.
    for (const auto& c : std::vector<Case>{{1920, 1080, ""},
                                           {1280, 720, ""},
                                           {3840, 2160, "scale=1920:1080:flags=bilinear"},
                                           {2560, 1600, "scale=1728:1080:flags=bilinear"}}) {
        const auto ffmpeg = ffmpeg_command(options, 4001, c.width, c.height);
        const auto filter = std::find(ffmpeg.begin(), ffmpeg.end(), "-vf");
        // When -vf is present, the argument after it is the filter.
        const std::string scale = filter == ffmpeg.end() ? "" : *(filter + 1);
        EXPECT_EQ(scale, c.scale) << c.width << "x" << c.height;
        // The capture size stays the screen's own even when the output is scaled.
        EXPECT_EQ(*(std::find(ffmpeg.begin(), ffmpeg.end(), "-video_size") + 1),
                  std::to_string(c.width) + "x" + std::to_string(c.height));
    }
}

}  // namespace
}  // namespace tovimar::cast_latency
