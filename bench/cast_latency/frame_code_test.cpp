// The frame number must read back exactly from what a receiver decodes, at the bitrates and sizes a
// cast uses, on both kinds of screen; and a damaged plate must read as no number, never a wrong
// one.
#include "bench/cast_latency/frame_code.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bench/cast_latency/screen_content.hpp"
#include "bench/cast_latency/test_pictures.hpp"

namespace tovimar::cast_latency {
namespace {

using testing::to_picture;
using testing::X264;

constexpr int kWidth = kReferenceWidth;
constexpr int kHeight = kReferenceHeight;

struct CodingCase {
    ContentKind content;
    int out_width;
    int out_height;
    int bitrate;             // bit/s
    int least_read_percent;  // of the pictures after the stream has settled
    int screen_width = kWidth;
    int screen_height = kHeight;
};

// Pictures a stream needs to settle: the first key frame of a whole desktop must fit the small
// buffer a low-latency rate control allows, so it comes out coarse; the measurement's warm-up
// covers this.
constexpr int kSettling = 5;

class FrameCodeThroughH264 : public ::testing::TestWithParam<CodingCase> {};

TEST_P(FrameCodeThroughH264, NumbersReadBackAndNeverOneNotDrawn) {
    const auto& c = GetParam();
    ScreenContent content(c.content, c.screen_width, c.screen_height);
    std::vector<std::uint32_t> canvas(static_cast<std::size_t>(c.screen_width) * c.screen_height);
    auto encoder = X264::open(c.out_width, c.out_height, 30, c.bitrate);
    ASSERT_TRUE(encoder);
    auto decoder = test_receiver::PictureDecoder::open("h264");
    ASSERT_TRUE(decoder);
    // Consecutive pictures as the drawer makes them, across the 16-bit wrap.
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t number = 65'500; number < 65'536 + 24; ++number) {
        numbers.push_back(number & 0xFFFFU);
    }
    int settled = 0;
    int read = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        content.render(numbers[i], canvas, c.screen_width);
        const auto unit = encoder->encode(to_picture(canvas, c.screen_width, c.screen_height,
                                                     c.screen_width, c.out_width, c.out_height));
        ASSERT_FALSE(unit.empty()) << "zerolatency gives one access unit per picture";
        std::string error;
        const auto pictures = decoder->decode(unit, error);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_EQ(pictures.size(), 1U);
        const auto number = read_frame_code(pictures[0], c.screen_width, c.screen_height);
        // A starved encoder may leave an older plate standing (the picture really shows that
        // number then); a number not drawn yet, or never drawn, must not come out.
        if (number) {
            EXPECT_NE(std::find(numbers.begin(), numbers.begin() + i + 1, *number),
                      numbers.begin() + i + 1)
                << *number << " read from picture " << numbers[i];
        }
        if (i >= kSettling) {
            ++settled;
            read += number == numbers[i] ? 1 : 0;
        }
    }
    EXPECT_GE(read * 100, c.least_read_percent * settled)
        << read << " of " << settled << " pictures read at " << c.bitrate / 1000 << " kbit/s";
}

INSTANTIATE_TEST_SUITE_P(
    Screens, FrameCodeThroughH264,
    ::testing::Values(CodingCase{ContentKind::Desktop, 1920, 1080, 8'000'000, 100},
                      CodingCase{ContentKind::Desktop, 1920, 1080, 2'000'000, 90},
                      CodingCase{ContentKind::FullMotion, 1920, 1080, 8'000'000, 90},
                      // A receiver that gets a smaller picture reads the scaled positions.
                      CodingCase{ContentKind::FullMotion, 1280, 720, 4'000'000, 90},
                      // A 720p screen sent as it is, and a 4K screen scaled down to 1080p: the
                      // plate keeps its screen pixels, so it is read at the screen's scale.
                      CodingCase{ContentKind::Desktop, 1280, 720, 8'000'000, 100, 1280, 720},
                      CodingCase{ContentKind::FullMotion, 1920, 1080, 8'000'000, 90, 3840, 2160},
                      // Full motion starved of bits: little reads, and nothing that was not drawn.
                      CodingCase{ContentKind::FullMotion, 1920, 1080, 500'000, 0}));

TEST(FrameCode, ATornPlateReadsAsNoNumber) {
    // The top half of the plate shows one picture, the bottom half the next (a capture that
    // caught the screen mid-draw): the guard bits cannot match.
    const auto upper = frame_code_plate(0x0F0F);
    const auto lower = frame_code_plate(0x0F10);
    std::vector<std::uint32_t> screen(static_cast<std::size_t>(kWidth) * kHeight, kGrey);
    for (int row = 0; row < kPlateHeight; ++row) {
        const auto& from = row < kPlateHeight / 2 ? upper : lower;
        std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(row) * kPlateWidth, kPlateWidth,
                    screen.begin() + static_cast<std::ptrdiff_t>(kPlateY + row) * kWidth + kPlateX);
    }
    EXPECT_EQ(read_frame_code(to_picture(screen, kWidth, kHeight, kWidth, kWidth, kHeight)),
              std::nullopt);
}

TEST(FrameCode, AScreenWithoutAPlateReadsAsNoNumber) {
    for (std::uint32_t colour : {kBlack, kWhite, kGrey}) {
        std::vector<std::uint32_t> screen(static_cast<std::size_t>(kWidth) * kHeight, colour);
        EXPECT_EQ(read_frame_code(to_picture(screen, kWidth, kHeight, kWidth, kWidth, kHeight)),
                  std::nullopt)
            << std::hex << colour;
    }
    EXPECT_EQ(read_frame_code(test_receiver::Picture{}), std::nullopt);
}

}  // namespace
}  // namespace tovimar::cast_latency
