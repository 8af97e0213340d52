// What the drawer remembers: which pictures a compositor drawing fewer output frames than the
// drawer draws pictures replaced before they were ever on the screen.
#include "bench/cast_latency/draw_log.hpp"

#include <gtest/gtest.h>

namespace tovimar::cast_latency {
namespace {

TEST(DrawLog, OfThePicturesOneOutputFrameAnswersForOnlyTheNewestWasShown) {
    DrawLog log;
    for (int i = 0; i < 8; ++i) {
        log.add();
    }
    // Frame callbacks as a compositor sends them, the newest first within a frame: picture 1 in
    // the frame stamped 100, pictures 2 and 3 both committed before the frame stamped 118 (2 was
    // replaced unseen), 4, 5 and 6 before the frame stamped 137, 7 alone. A frame stamp that comes
    // back later (the millisecond clock wrapping) is a new frame.
    struct Callback {
        std::uint32_t number, frame_stamp;
    };
    for (const Callback callback :
         {Callback{1, 100}, Callback{3, 118}, Callback{2, 118}, Callback{6, 137}, Callback{4, 137},
          Callback{5, 137}, Callback{7, 100}}) {
        log.frame_done(callback.number, callback.frame_stamp);
    }
    for (const std::uint32_t number : {0u, 1u, 3u, 6u, 7u}) {
        EXPECT_FALSE(log.never_shown(number)) << "picture " << number;
    }
    for (const std::uint32_t number : {2u, 4u, 5u}) {
        EXPECT_TRUE(log.never_shown(number)) << "picture " << number;
    }
    EXPECT_FALSE(log.never_shown(99)) << "a picture not drawn is not counted";
}

}  // namespace
}  // namespace tovimar::cast_latency
