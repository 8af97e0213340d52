// Percentiles, the kept summary, and the comparison table as a reader sees it.
#include "bench/cast_latency/run_summary.hpp"

#include <gtest/gtest.h>

namespace tovimar::cast_latency {
namespace {

// Worked case: {3, 1, 2} sorts to 1, 2, 3. p50 takes rank ceil(1.5) = 2, giving 2, and p95 takes
// ceil(2.85) = 3, giving 3. For 100 down to 1, the ranks 50, 95 and 99 give exactly those values.
TEST(LatencyFigures, NearestRankPercentiles) {
    struct Case {
        std::vector<double> latencies;
        double p50, p95, p99, max;
    };
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) {
        hundred.push_back(i);  // given in any order
    }
    const Case cases[] = {
        {{7}, 7, 7, 7, 7},
        {{3, 1, 2}, 2, 3, 3, 3},
        {{1, 2, 3, 4}, 2, 4, 4, 4},
        {hundred, 50, 95, 99, 100},
    };
    for (const auto& c : cases) {
        const auto figures = latency_figures(c.latencies);
        ASSERT_TRUE(figures);
        EXPECT_EQ(figures->p50_ms, c.p50);
        EXPECT_EQ(figures->p95_ms, c.p95);
        EXPECT_EQ(figures->p99_ms, c.p99);
        EXPECT_EQ(figures->max_ms, c.max);
    }
    // An empty list gives no figures rather than indexing an empty vector.
    EXPECT_EQ(latency_figures({}), std::nullopt);
}

// Builds a fixed desktop 60 fps run with latency p50, 2×, 3× and 4× its p50. Only our cast's
// pipelines get sender stages and a receiver decode, so only they appear in the stage table.
RunSummary run(const char* pipeline, double p50, double cpu, std::uint64_t rss) {
    RunSummary s;
    s.pipeline = pipeline;
    s.content = "desktop";
    s.fps = 60;
    s.width = 1920;
    s.height = 1080;
    s.drawn = 600;
    s.delivered = 590;
    s.never_shown = 4;
    s.latency = LatencyFigures{p50, p50 * 2, p50 * 3, p50 * 4};
    s.sender_cpu_per_s = cpu;
    s.sender_peak_rss = rss;
    s.notes = {"a note"};
    if (s.pipeline == kOurCast || s.pipeline == kOurCastPortal) {
        s.sender_stages = {{"read", 0.4, 0.9}, {"encode", 5.0, 8.25}, {"total", 7.0, 12.0}};
        s.receiver_decode = LatencyFigures{0.8, 1.5, 2, 3};
    }
    return s;
}

TEST(RunSummary, SurvivesItsFile) {
    const auto original = run(kOurCast, 10, 0.25, 50 << 20);
    // The result is compared as JSON after a text round trip, so every member must survive dump
    // and parse.
    const auto back = summary_from_json(nlohmann::json::parse(to_json(original).dump()));
    EXPECT_EQ(to_json(back), to_json(original));
    // A broken or foreign file gives an empty summary, not a crash.
    EXPECT_EQ(summary_from_json(nlohmann::json::parse("[1,2]")).pipeline, "");
    // A string where a number belongs falls back to the default instead of throwing.
    EXPECT_EQ(summary_from_json(nlohmann::json::parse(R"({"fps":"sixty"})")).fps, 0);
}

TEST(ComparisonTable, PutsOursBesideFfmpegWithTheRatio) {
    // ffmpeg is listed first, yet ours lands on the left, because sides are chosen by pipeline.
    // Every ratio is 10/20 = 0.5, and 50 << 20 bytes shows as 50.
    const auto table = comparison_table(
        {run(kFfmpegPipeline, 20, 0.5, 100 << 20), run(kOurCast, 10, 0.25, 50 << 20)});
    EXPECT_NE(table.find("| desktop 1920x1080 | 60 | 10.0 / 20.0 (0.50×) | 20.0 / 40.0 (0.50×) | "
                         "30.0 / 60.0 (0.50×) | 590/600 / 590/600 | 0.25 / 0.50 (0.50×) | "
                         "50 / 100 (0.50×) |"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("- desktop 60 fps, cast: a note"), std::string::npos) << table;
    // Where the time goes: the stages the cast timed, the receiver's decode and end to end.
    EXPECT_NE(table.find("| desktop 60 fps | – | 0.4 / 0.9 | – | – | – | 5.0 / 8.2 | – | "
                         "7.0 / 12.0 | 0.8 / 1.5 | 10.0 / 20.0 |"),
              std::string::npos)
        << table;
}

TEST(ComparisonTable, AMissingRunLeavesItsSideEmpty) {
    auto only_ours = run(kOurCast, 10, 0.25, 50 << 20);
    // With latency reset, all three latency cells read "– / –" and carry no ratio. The other
    // columns keep values on our side only.
    only_ours.latency.reset();
    const auto table = comparison_table({only_ours});
    EXPECT_NE(table.find("| – / – | – / – | – / – | 590/600 / – | 0.25 / – | 50 / – |"),
              std::string::npos)
        << table;
}

TEST(ComparisonTable, PutsOurCastOnWaylandBesideX11AndOutOfTheFfmpegRows) {
    // Worked figures: p50 12.5 − 10.0 = 2.5, and the read stage 0.4 against 1.25 at two decimals.
    // In the stage table, 1.25 rounds to "1.2".
    auto portal = run(kOurCastPortal, 12.5, 0.3, 60 << 20);
    portal.sender_stages = {{"read", 1.25, 2.5}, {"total", 9.0, 14.0}};
    const auto table = comparison_table(
        {run(kFfmpegPipeline, 20, 0.5, 100 << 20), run(kOurCast, 10, 0.25, 50 << 20), portal});
    // The X11 row is unchanged by the portal run.
    EXPECT_NE(table.find("| desktop 1920x1080 | 60 | 10.0 / 20.0 (0.50×) |"), std::string::npos)
        << table;
    // X11 / Wayland: latency, the difference, the read stage, pictures and CPU.
    EXPECT_NE(table.find("| desktop 1920x1080 | 60 | 10.0 / 12.5 | 20.0 / 25.0 | 2.5 | 0.40 / 1.25 "
                         "| 590/600 / 590/600 | 0.25 / 0.30 |"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("| desktop 60 fps, Wayland (portal) | – | 1.2 / 2.5 |"), std::string::npos)
        << table;
    EXPECT_NE(table.find("| desktop 60 fps, cast-portal | "), std::string::npos) << table;
}

TEST(ComparisonTable, APortalRunAloneHasItsTable) {
    // A portal run alone still gets a Wayland row. Its X11 side and the difference column read
    // "–".
    const auto table = comparison_table({run(kOurCastPortal, 12.5, 0.3, 60 << 20)});
    EXPECT_NE(table.find("| desktop 1920x1080 | 60 | – / 12.5 | – / 25.0 | – | – / 0.40 | – / "
                         "590/600 | – / 0.30 |"),
              std::string::npos)
        << table;
}

}  // namespace
}  // namespace tovimar::cast_latency
