// Change detection over damaged areas, and drawing the pointer into a picture.
#include "core/capture/x11/picture_change.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/capture/x11/x11_cursor.hpp"

namespace tovimar {
namespace {

// A BGRA picture with padded rows, as X may hand them out.
struct Picture {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t row_pitch;
    std::vector<std::uint8_t> pixels;
    Picture(std::uint32_t w, std::uint32_t h, std::uint8_t fill)
        : width(w), height(h), row_pitch(w * 4 + 16), pixels(row_pitch * h, fill) {}
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &pixels[y * row_pitch + x * 4]; }
};

TEST(ClipArea, KeepsThePartInsideThePicture) {
    struct Case {
        long x, y, width, height;
        PixelArea expected;
    };
    const Case cases[] = {
        {10, 10, 20, 20, {10, 10, 20, 20}}, {-5, -5, 10, 10, {0, 0, 5, 5}},
        {90, 40, 50, 50, {90, 40, 10, 10}}, {100, 0, 10, 10, {0, 0, 0, 0}},
        {-20, 0, 10, 10, {0, 0, 0, 0}},
    };
    for (const Case& test : cases) {
        const PixelArea area = clip_area(test.x, test.y, test.width, test.height, 100, 50);
        EXPECT_EQ(area.empty(), test.expected.empty());
        if (!test.expected.empty()) {
            EXPECT_EQ(area.x, test.expected.x);
            EXPECT_EQ(area.y, test.expected.y);
            EXPECT_EQ(area.width, test.expected.width);
            EXPECT_EQ(area.height, test.expected.height);
        }
    }
}

TEST(RetainedPicture, SeesChangesOnlyInsideTheComparedArea) {
    Picture picture(64, 32, 0x20);
    RetainedPicture kept;
    EXPECT_FALSE(kept.unchanged(picture.pixels.data(), picture.row_pitch, 64, 32, {0, 0, 64, 32}));
    kept.keep(picture.pixels.data(), picture.row_pitch, 64, 32, {0, 0, 1, 1});  // new size: all
    EXPECT_TRUE(kept.unchanged(picture.pixels.data(), picture.row_pitch, 64, 32, {0, 0, 64, 32}));

    // Repainted with the same colour: damage without a change.
    picture.pixels.assign(picture.pixels.size(), 0x20);
    EXPECT_TRUE(kept.unchanged(picture.pixels.data(), picture.row_pitch, 64, 32, {8, 8, 16, 16}));

    picture.at(63, 31)[2] = 0xFF;  // the last pixel, right before the row padding
    EXPECT_FALSE(kept.unchanged(picture.pixels.data(), picture.row_pitch, 64, 32, {60, 30, 4, 2}));
    EXPECT_TRUE(kept.unchanged(picture.pixels.data(), picture.row_pitch, 64, 32, {0, 0, 60, 30}));
    kept.keep(picture.pixels.data(), picture.row_pitch, 64, 32, {60, 30, 4, 2});
    EXPECT_TRUE(kept.unchanged(picture.pixels.data(), picture.row_pitch, 64, 32, {0, 0, 64, 32}));

    // Row padding is never compared.
    picture.pixels[picture.row_pitch - 1] = 0x99;
    EXPECT_TRUE(kept.unchanged(picture.pixels.data(), picture.row_pitch, 64, 32, {0, 0, 64, 32}));

    // A new size is always a change.
    Picture larger(65, 32, 0x20);
    EXPECT_FALSE(kept.unchanged(larger.pixels.data(), larger.row_pitch, 65, 32, {0, 0, 1, 1}));
}

TEST(DrawCursor, BlendsPremultipliedPixelsAndClipsAtEdges) {
    Picture picture(8, 8, 0x00);
    CursorPicture cursor;
    cursor.width = 2;
    cursor.height = 2;
    cursor.argb = {0xFFFFFFFF, 0x00000000, 0x80404040, 0xFF0000FF};
    // Cursor's top-left on the root at (101, 51); the picture starts at (100, 50).
    cursor.left = 101;
    cursor.top = 51;
    draw_cursor(picture.pixels.data(), picture.row_pitch, 8, 8, cursor, 100, 50);
    EXPECT_EQ(picture.at(1, 1)[0], 0xFF);  // opaque white
    EXPECT_EQ(picture.at(2, 1)[0], 0x00);  // transparent: untouched
    EXPECT_EQ(picture.at(1, 2)[1], 0x40);  // half-transparent over black: its premultiplied value
    EXPECT_EQ(picture.at(2, 2)[0], 0xFF);  // opaque blue
    EXPECT_EQ(picture.at(2, 2)[2], 0x00);

    // Half of it hangs over the top-left corner; nothing outside the picture is written.
    Picture small(2, 2, 0x11);
    cursor.left = 99;
    cursor.top = 49;
    draw_cursor(small.pixels.data(), small.row_pitch, 2, 2, cursor, 100, 50);
    EXPECT_EQ(small.at(0, 0)[0], 0xFF);  // the cursor's bottom-right pixel: blue
    EXPECT_EQ(small.at(1, 1)[0], 0x11);
    EXPECT_EQ(small.pixels[small.row_pitch - 1], 0x11);
}

}  // namespace
}  // namespace tovimar
