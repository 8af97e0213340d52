// The first capture's pictures kept until the cast attaches: a part of a larger picture (a
// window's stream, cropped from the screen's buffer) is read only where its rows lie, and the kept
// picture goes whenever the change the capture promised instead cannot come.
#include "core/sender/picture_hand_over.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tovimar {
namespace {

// A screen's buffer of `width` x `height` pixels, rows `stride` bytes apart and nothing after the
// last row; every pixel holds its own position (x in blue and green, y in red and alpha).
struct ScreenBuffer {
    std::uint32_t width, height, stride;
    std::vector<std::uint8_t> bytes;

    ScreenBuffer(std::uint32_t w, std::uint32_t h, std::uint32_t s)
        : width(w), height(h), stride(s), bytes(std::size_t{s} * h, 0xEE) {
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* pixel = &bytes[std::size_t{y} * s + std::size_t{x} * 4];
                pixel[0] = static_cast<std::uint8_t>(x);
                pixel[1] = static_cast<std::uint8_t>(x >> 8);
                pixel[2] = static_cast<std::uint8_t>(y);
                pixel[3] = static_cast<std::uint8_t>(y >> 8);
            }
        }
    }
};

struct Position {
    std::uint32_t x, y;
    bool operator==(const Position&) const = default;
};

Position position_at(const FrameView& frame, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* pixel = frame.data + std::size_t{y} * frame.row_pitch + std::size_t{x} * 4;
    return {pixel[0] + (std::uint32_t{pixel[1]} << 8), pixel[2] + (std::uint32_t{pixel[3]} << 8)};
}

TEST(PictureHandOver, APartOfALargerPictureIsKeptFromItsOwnRowsOnly) {
    struct Case {
        const char* what;
        std::uint32_t width, height, stride;
        std::uint32_t x, y, area_width, area_height;
    };
    const Case cases[] = {
        {"the whole picture", 1024, 768, 4096, 0, 0, 1024, 768},
        {"the whole picture, padded rows", 1000, 768, 4096, 0, 0, 1000, 768},
        {"a window in the middle", 1024, 768, 4096, 100, 68, 640, 480},
        {"a window reaching the bottom right", 1024, 768, 4096, 100, 68, 924, 700},
        {"a window reaching the bottom, padded rows", 1000, 768, 4096, 500, 700, 500, 68},
        {"two pixels in the bottom right corner", 1024, 768, 4096, 1022, 766, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScreenBuffer screen(c.width, c.height, c.stride);
        auto hand_over = std::make_shared<PictureHandOver>();
        CaptureFlagsSlot slot;
        slot.flags = CaptureFlags{
            PictureHandOver::sink_of(hand_over), std::make_shared<std::atomic<bool>>(false),
            std::make_shared<std::atomic<bool>>(false), std::chrono::steady_clock::now(), nullptr};
        auto handler = CaptureHandler::take_from(slot);
        ASSERT_TRUE(handler);
        // As the stream hands over a crop: its first pixel, the buffer's stride, its own size.
        const std::uint8_t* first =
            screen.bytes.data() + std::size_t{c.y} * c.stride + std::size_t{c.x} * 4;
        const std::uint8_t* end = screen.bytes.data() + screen.bytes.size();
        ASSERT_EQ(handler->deliver(first, c.stride, c.area_width, c.area_height),
                  SinkAnswer::Taken);

        std::vector<Position> corners;
        hand_over->attach([&](const FrameView& frame) {
            EXPECT_EQ(frame.width, c.area_width);
            EXPECT_EQ(frame.height, c.area_height);
            EXPECT_LE(frame.len, static_cast<std::size_t>(end - first))
                << "the picture's length reaches past the buffer";
            corners = {position_at(frame, 0, 0), position_at(frame, frame.width - 1, 0),
                       position_at(frame, 0, frame.height - 1),
                       position_at(frame, frame.width - 1, frame.height - 1)};
            return true;
        });
        const std::uint32_t right = c.x + c.area_width - 1;
        const std::uint32_t bottom = c.y + c.area_height - 1;
        EXPECT_EQ(corners,
                  (std::vector<Position>{{c.x, c.y}, {right, c.y}, {c.x, bottom}, {right, bottom}}))
            << "the kept picture is the area's";
    }
}

// A picture of one colour, as a capture hands it over.
struct Plain {
    std::uint8_t blue;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(16 * 8 * 4, blue);
};

// The capture kept a change while the receiver connected and promised it for the resume; what the
// cast's sink gets, in order (each picture by its blue), whatever comes of the promise.
TEST(PictureHandOver, TheKeptPictureGoesWheneverThePromisedChangeCannotCome) {
    enum class Step {
        Attach,      // the receiver is connected
        Unreadable,  // the capture cannot read the change it kept (a window minimised)
        Newer,       // the capture hands over the change (blue 2)
        Closed,      // the captured item goes away
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::uint8_t> cast;
    };
    const Case cases[] = {
        {"the change comes: the kept picture never goes", {Step::Attach, Step::Newer}, {2}},
        {"the change comes, and the item closes later",
         {Step::Attach, Step::Newer, Step::Closed},
         {2}},
        {"unreadable before the attach: the kept picture goes at once, the change once read",
         {Step::Unreadable, Step::Attach, Step::Newer},
         {1, 2}},
        {"unreadable after the attach: the kept picture goes then, the change once read",
         {Step::Attach, Step::Unreadable, Step::Newer},
         {1, 2}},
        {"said twice: the kept picture goes once",
         {Step::Attach, Step::Unreadable, Step::Unreadable},
         {1}},
        {"the item closes after the attach: the kept picture goes",
         {Step::Attach, Step::Closed},
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto readiness = SinkReadiness::over(std::make_shared<SinkReadiness>());
        auto hand_over = std::make_shared<PictureHandOver>(readiness);
        CaptureFlagsSlot slot;
        slot.flags = CaptureFlags{PictureHandOver::sink_of(hand_over),
                                  std::make_shared<std::atomic<bool>>(false),
                                  std::make_shared<std::atomic<bool>>(false),
                                  std::chrono::steady_clock::now(), readiness};
        auto handler = CaptureHandler::take_from(slot);
        ASSERT_TRUE(handler);
        const Plain kept{1};
        ASSERT_EQ(handler->deliver(kept.pixels.data(), 16 * 4, 16, 8), SinkAnswer::Taken);
        ASSERT_FALSE(readiness->ready()) << "the first picture pauses the capture";
        ASSERT_TRUE(handler->keep_for_resume());  // the screen changed while paused

        std::vector<std::uint8_t> cast;
        for (const Step step : c.steps) {
            switch (step) {
                case Step::Attach:
                    hand_over->attach([&](const FrameView& frame) {
                        cast.push_back(frame.data[0]);
                        return true;
                    });
                    break;
                case Step::Unreadable:
                    handler->kept_change_unreadable();
                    break;
                case Step::Newer: {
                    const Plain newer{2};
                    ASSERT_TRUE(readiness->ready());
                    ASSERT_EQ(handler->deliver(newer.pixels.data(), 16 * 4, 16, 8),
                              SinkAnswer::Taken);
                    break;
                }
                case Step::Closed:
                    handler->on_closed();
                    break;
            }
        }
        EXPECT_EQ(cast, c.cast);
    }
}

}  // namespace
}  // namespace tovimar
