// The receiver's decode time is taken from a saved raw H.264 stream; a file that holds no
// pictures gives no figures rather than zeros.
#include "bench/cast_latency/decode_timing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "bench/cast_latency/screen_content.hpp"
#include "bench/cast_latency/test_pictures.hpp"

namespace tovimar::cast_latency {
namespace {

// The process id keeps test processes running in parallel from writing to the same file.
std::filesystem::path temporary_file(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("tovimar-decode-timing-" + std::to_string(getpid()) + "-" + name);
}

TEST(DecodeTiming, TimesEveryPictureOfASavedStream) {
    constexpr int kWidth = 640;
    constexpr int kHeight = 360;
    ScreenContent content(ContentKind::FullMotion, kWidth, kHeight);
    std::vector<std::uint32_t> canvas(static_cast<std::size_t>(kWidth) * kHeight);
    // 640x360 at 30 pictures per second and 1 Mbit/s.
    auto encoder = testing::X264::open(kWidth, kHeight, 30, 1'000'000);
    ASSERT_TRUE(encoder);
    const auto path = temporary_file("stream.h264");
    {
        std::ofstream stream(path, std::ios::binary);
        for (std::uint32_t number = 0; number < 20; ++number) {
            content.render(number, canvas, kWidth);
            const auto unit = encoder->encode(
                testing::to_picture(canvas, kWidth, kHeight, kWidth, kWidth, kHeight));
            stream.write(reinterpret_cast<const char*>(unit.data()),
                         static_cast<std::streamsize>(unit.size()));
        }
    }
    const auto figures = time_decoding(path);
    // The file is removed before the assertions, so a failing assertion does not leave it behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(figures);
    EXPECT_GT(figures->p50_ms, 0.0);
    // Only the order of the figures is checked, because absolute times depend on the machine.
    EXPECT_LE(figures->p50_ms, figures->p95_ms);
    EXPECT_LE(figures->p99_ms, figures->max_ms);
}

TEST(DecodeTiming, NoPicturesNoFigures) {
    const auto garbage = temporary_file("garbage.h264");
    // A single repeated nonzero byte holds no 00 00 01 start code, so the parser finds no unit to
    // decode.
    std::ofstream(garbage, std::ios::binary) << std::string(5000, '\x5a');
    const auto empty = temporary_file("empty.h264");
    std::ofstream(empty, std::ios::binary).flush();
    // The third path is never created: its stream opens to nothing and reads like the empty file.
    for (const auto& path : {garbage, empty, temporary_file("missing.h264")}) {
        EXPECT_EQ(time_decoding(path), std::nullopt) << path;
    }
    std::filesystem::remove(garbage);
    std::filesystem::remove(empty);
}

}  // namespace
}  // namespace tovimar::cast_latency
