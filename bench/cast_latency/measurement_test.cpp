// A whole measured run on a real X server with the real ffmpeg pipeline: pictures are drawn,
// captured, encoded, sent over loopback, decoded and matched with their draw instants.
#include "bench/cast_latency/measurement.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/capture/x11/testing/x_test_support.hpp"

namespace tovimar::cast_latency {
namespace {

// The first core this process may run on: the sender gets it to itself among the test's cores.
std::string first_usable_core() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        for (int core = 0; core < CPU_SETSIZE; ++core) {
            if (CPU_ISSET(core, &cores)) {
                return std::to_string(core);
            }
        }
    }
    return "0";
}

// Whether pictures arrive within a fixed window depends on how busy the machine is; the test asks
// only that the pipeline delivers numbered pictures, so the window waits for one to arrive.
TEST(Measurement, TheFfmpegPipelineDeliversNumberedPictures) {
    auto server = xtest::PrivateXServer::start("1920x1080x24");
    ASSERT_TRUE(server) << "Xvfb did not start";
    const auto out = std::filesystem::temp_directory_path() /
                     ("tovimar-cast-latency-" + std::to_string(getpid()));
    MeasureOptions options;
    options.pipeline = kFfmpegPipeline;
    options.content = ContentKind::Desktop;
    options.fps = 30;
    options.window = std::chrono::milliseconds(1500);
    options.warmup = std::chrono::milliseconds(300);
    options.display = server->name();
    options.out_dir = out;
    options.sender_cores = first_usable_core();  // the sender alone on one core
    options.window_until_delivered = true;

    const auto summary = measure(options);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->pipeline, "ffmpeg");
    EXPECT_NE(std::find_if(summary->notes.begin(), summary->notes.end(),
                           [&](const std::string& note) {
                               return note.starts_with("the sender ran on cores " +
                                                       options.sender_cores + " only");
                           }),
              summary->notes.end());
    EXPECT_GT(summary->drawn, 0U);
    EXPECT_GT(summary->delivered, 0U);
    EXPECT_LE(summary->delivered, summary->drawn);
    ASSERT_TRUE(summary->latency);
    EXPECT_GT(summary->latency->p50_ms, 0.0);
    EXPECT_LE(summary->latency->p50_ms, summary->latency->p99_ms);
    ASSERT_TRUE(summary->sender_cpu_per_s);
    ASSERT_TRUE(summary->sender_peak_rss);
    EXPECT_GT(*summary->sender_peak_rss, 0U);

    std::ifstream kept(out / "desktop-30-ffmpeg.summary.json");
    EXPECT_EQ(to_json(summary_from_json(nlohmann::json::parse(kept, nullptr, false))),
              to_json(*summary));
    EXPECT_TRUE(std::filesystem::exists(out / "desktop-30-ffmpeg.latencies"));
    std::filesystem::remove_all(out);
}

TEST(Measurement, ASenderThatCannotStartIsReported) {
    auto server = xtest::PrivateXServer::start("1920x1080x24");
    ASSERT_TRUE(server);
    const auto out = std::filesystem::temp_directory_path() /
                     ("tovimar-cast-latency-missing-" + std::to_string(getpid()));
    MeasureOptions options;
    options.pipeline = kOurCast;
    options.cast_program = "/nonexistent/tovimar-cast";
    options.display = server->name();
    options.out_dir = out;
    const auto summary = measure(options);
    ASSERT_FALSE(summary);
    EXPECT_NE(summary.error().find("/nonexistent/tovimar-cast"), std::string::npos)
        << summary.error();
    std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace tovimar::cast_latency
