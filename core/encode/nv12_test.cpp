// The converter's promises as a caller sees them: fitted sizes, colours, placement with bars, the
// box averaging at the common screen sizes, and refusal of bad arguments without touching `out`.
#include "core/encode/nv12.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/encode/testing/nv12_test_pictures.hpp"

namespace tovimar {
namespace {

using nv12::testing::Nv12Picture;
using nv12::testing::SourcePicture;

// Reference Y in the same integer form as the kernels: 47R + 157G + 16B, rounded by 128 and
// shifted, then 16 added. For example, luma_of(128, 128, 128) = ((28160 + 128) >> 8) + 16 = 126.
uint8_t luma_of(int r, int g, int b) {
    return static_cast<uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

TEST(FitSize, KeepsAspectNeverEnlargesAndRoundsToEven) {
    struct Case {
        uint32_t sw, sh, max_w, max_h, w, h;
    };
    // The expected sizes follow from the arithmetic. 3440×1440 at width 1920 has height
    // 1440·1920/3440 = 803.7, floored to 803 and made even as 802; 1080×1920 at height 1080 has
    // width 607.5, which gives 606.
    const Case cases[] = {
        {2560, 1440, 1920, 1080, 1920, 1080},  // a tie takes the width branch
        {3440, 1440, 1920, 1080, 1920, 802},   // wide: the width limits
        {1080, 1920, 1920, 1080, 606, 1080},   // tall: the height limits
        {1366, 768, 1920, 1080, 1366, 768},    // never enlarged
        {1367, 769, 1920, 1080, 1366, 768},    // odd sides rounded down to even
        {1, 1, 1920, 1080, 2, 2},              // at least 2
        {3, 3, 1920, 1080, 2, 2},
        {5000, 2, 1920, 1080, 1920, 2},  // a side that shrinks below 3 becomes 2
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_size(c.sw, c.sh, c.max_w, c.max_h), (PictureSize{c.w, c.h}))
            << c.sw << "x" << c.sh << " in " << c.max_w << "x" << c.max_h;
    }
}

// One colour, named for failure messages, with its expected Y, U and V.
struct ColourCase {
    const char* name;
    uint8_t r, g, b;
    uint8_t y, u, v;
};
// These values match the kernels' integer formulas. Red gives Y ((47·255 + 128) >> 8) + 16 = 63, U
// (−26·255 + 32896) >> 8 = 102 and V (112·255 + 32896) >> 8 = 240.
const ColourCase kColours[] = {
    {"white", 255, 255, 255, 235, 127, 128}, {"black", 0, 0, 0, 16, 128, 128},
    {"red", 255, 0, 0, 63, 102, 240},        {"green", 0, 255, 0, 172, 41, 26},
    {"blue", 0, 0, 255, 32, 240, 118},
};

// ASSERT_EQ returns from this helper at the first mismatch, so one wrong colour reports a single
// pixel rather than every pixel.
void expect_solid(const Nv12Picture& out, const ColourCase& c, const char* path) {
    for (uint32_t row = 0; row < out.height; ++row) {
        for (uint32_t x = 0; x < out.width; ++x) {
            ASSERT_EQ(out.y(x, row), c.y) << path << " " << c.name << " at " << x << "," << row;
            ASSERT_EQ(out.u(x, row), c.u) << path << " " << c.name;
            ASSERT_EQ(out.v(x, row), c.v) << path << " " << c.name;
        }
    }
}

TEST(Nv12Colours, PrimariesConvertToTheirBt709Values) {
    for (const ColourCase& c : kColours) {
        // Alpha differs per picture: it must have no effect.
        const SourcePicture plain = SourcePicture::solid(34, 6, c.r, c.g, c.b, 0);
        Nv12Picture converted(34, 6);
        ASSERT_TRUE(bgra_to_nv12(plain.span(), plain.stride, 34, 6, converted.span()));
        expect_solid(converted, c, "plain");

        const SourcePicture large = SourcePicture::solid(51, 27, c.r, c.g, c.b, 77);
        Nv12Picture scaled(34, 18);  // 51 x 27 fits 34 x 18 exactly, no bars
        ASSERT_TRUE(scale_to_nv12(large.span(), large.stride, 51, 27, 34, 18, scaled.span()));
        expect_solid(scaled, c, "scaled");
    }
}

// The same random colours, with alpha 255 in one copy and varied alpha in the other, must give
// byte-identical output. This is checked at the same size, at a smaller size and at a larger size
// with bars.
TEST(Nv12Colours, AlphaHasNoEffect) {
    std::mt19937 random(5);
    SourcePicture opaque = SourcePicture::random(70, 40, 70 * 4, random);
    SourcePicture clear = opaque;
    // Rows have no padding (stride 70·4), so offsets 3, 7, 11, … are exactly the alpha bytes;
    // clear's alpha is i truncated to a byte.
    for (size_t i = 3; i < opaque.bytes.size(); i += 4) {
        opaque.bytes[i] = 255;
        clear.bytes[i] = static_cast<uint8_t>(i);
    }
    for (auto [dw, dh] : {std::pair{70u, 40u}, std::pair{48u, 30u}, std::pair{100u, 100u}}) {
        Nv12Picture a(dw, dh);
        Nv12Picture b(dw, dh);
        ASSERT_TRUE(scale_to_nv12(opaque.span(), opaque.stride, 70, 40, dw, dh, a.span()));
        ASSERT_TRUE(scale_to_nv12(clear.span(), clear.stride, 70, 40, dw, dh, b.span()));
        EXPECT_EQ(a.bytes, b.bytes) << dw << "x" << dh;
    }
}

TEST(Nv12Plain, SameSizeAveragesEachBlockWithRounding) {
    // Blue 2, 2, 2, 0: the block mean is (6 + 2) >> 2 = 2, giving U 129 (a plain 6 >> 2 gives 128).
    SourcePicture source(2, 2, 8);
    source.set(0, 0, 0, 0, 2);
    source.set(1, 0, 0, 0, 2);
    source.set(0, 1, 0, 0, 2);
    source.set(1, 1, 0, 0, 0);
    Nv12Picture out(2, 2);  // pre-filled with 0xA5: every byte must be written, none filled
    ASSERT_TRUE(scale_to_nv12(source.span(), source.stride, 2, 2, 2, 2, out.span()));
    // Blue of 2 or 0 adds at most 32 to 128 before the shift, so every Y is 16. The single U, V
    // pair is (112·2 + 32896) >> 8 = 129 and (−10·2 + 32896) >> 8 = 128.
    EXPECT_EQ(out.bytes, (std::vector<uint8_t>{16, 16, 16, 16, 129, 128}));
}

// The 1366×768 picture isn't enlarged. Half of the spare 554 columns is 277, but the expected left
// edge is the even 276, so no 2×2 chroma block straddles the edge; the top is 312 / 2 = 156. The
// bars are Y 16 with U and V 128.
TEST(Nv12Scale, SmallerSourceIsCentredOnBlackWithoutEnlarging) {
    const SourcePicture red = SourcePicture::solid(1366, 768, 255, 0, 0);
    Nv12Picture out(1920, 1080);
    ASSERT_TRUE(scale_to_nv12(red.span(), red.stride, 1366, 768, 1920, 1080, out.span()));
    for (uint32_t row = 0; row < 1080; ++row) {
        for (uint32_t x = 0; x < 1920; ++x) {
            const bool inside = x >= 276 && x < 276 + 1366 && row >= 156 && row < 156 + 768;
            ASSERT_EQ(out.y(x, row), inside ? 63 : 16) << x << "," << row;
            ASSERT_EQ(out.u(x, row), inside ? 102 : 128) << x << "," << row;
            ASSERT_EQ(out.v(x, row), inside ? 240 : 128) << x << "," << row;
        }
    }
}

TEST(Nv12Scale, QuarterLargerSourceFillsTheOutputWithBoxesOfOneOrTwo) {
    std::mt19937 random(2560);
    const SourcePicture source = SourcePicture::random(2560, 1440, 2560 * 4, random);
    Nv12Picture out(1920, 1080);
    ASSERT_TRUE(scale_to_nv12(source.span(), source.stride, 2560, 1440, 1920, 1080, out.span()));
    // Each output pixel averages columns [4x/3, 4(x+1)/3) and rows likewise.
    auto expected_luma = [&](uint32_t x, uint32_t y) {
        // From x = 0 the boxes are [0,1), [1,2) and [2,4), so widths run 1, 1, 2 and repeat, with
        // three output columns covering four source columns.
        const uint32_t xa = 4 * x / 3, xb = 4 * (x + 1) / 3;
        const uint32_t ya = 4 * y / 3, yb = 4 * (y + 1) / 3;
        EXPECT_TRUE(xb - xa == 1 || xb - xa == 2);
        uint32_t sum[3] = {};
        for (uint32_t row = ya; row < yb; ++row) {
            for (uint32_t column = xa; column < xb; ++column) {
                for (int c = 0; c < 3; ++c) {
                    // Byte 0 of each pixel is B, byte 1 is G and byte 2 is R, which is why sum[2]
                    // is passed as red below.
                    sum[c] += source.bytes[row * source.stride + column * 4 + c];
                }
            }
        }
        const uint32_t n = (xb - xa) * (yb - ya);
        // Each channel is rounded to its nearest mean before the luma formula; n is 1, 2 or 4.
        return luma_of((sum[2] + n / 2) / n, (sum[1] + n / 2) / n, (sum[0] + n / 2) / n);
    };
    std::uniform_int_distribution<uint32_t> column(0, 1919), row(0, 1079);
    // The two corners and (2, 2), whose box is the first 2×2 one, are checked first, then 500
    // random pixels.
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{1919u, 1079u}, std::pair{2u, 2u}}) {
        EXPECT_EQ(out.y(x, y), expected_luma(x, y)) << x << "," << y;
    }
    for (int i = 0; i < 500; ++i) {
        const uint32_t x = column(random), y = row(random);
        ASSERT_EQ(out.y(x, y), expected_luma(x, y)) << x << "," << y;
    }
}

TEST(Nv12Scale, OddSourceShrinksByOneWithTwoPixelBoxesAtTheEdge) {
    // Black, except the source's last column and last row, which are white.
    SourcePicture source = SourcePicture::solid(1367, 769, 0, 0, 0);
    for (uint32_t y = 0; y < 769; ++y) {
        source.set(1366, y, 255, 255, 255);
    }
    for (uint32_t x = 0; x < 1367; ++x) {
        source.set(x, 768, 255, 255, 255);
    }
    // The 1367×769 source is fitted to 1366×768 and centred at 276, 156. Every box is one column
    // and one row except the last, which takes the final two, so only the last output column and
    // row mix in white.
    Nv12Picture out(1920, 1080);
    ASSERT_TRUE(scale_to_nv12(source.span(), source.stride, 1367, 769, 1920, 1080, out.span()));
    const uint32_t left = 276, top = 156;  // 1366 x 768 centred
    EXPECT_EQ(out.y(left - 1, top), 16);
    EXPECT_EQ(out.y(left, top), 16);
    EXPECT_EQ(out.y(left + 1364, top), 16);
    // The box of columns 1365 and 1366 has (0 + 255 + 1) / 2 = 128 per channel, which gives luma
    // 126.
    EXPECT_EQ(out.y(left + 1365, top), luma_of(128, 128, 128));        // black and white halves
    EXPECT_EQ(out.y(left, top + 767), luma_of(128, 128, 128));         // likewise vertically
    // Three whites of four round to (3·255 + 2) / 4 = 191.
    EXPECT_EQ(out.y(left + 1365, top + 767), luma_of(191, 191, 191));  // three whites of four
    // left + 1366 and top + 768 are the first bar pixels past the picture.
    EXPECT_EQ(out.y(left + 1366, top + 767), 16);
    EXPECT_EQ(out.y(left + 1365, top + 768), 16);
}

// Every case must fail with the given error and leave out exactly as it was filled, with 0xA5.
TEST(Nv12Arguments, BadArgumentsAreRefusedAndTheOutputIsUntouched) {
    struct Case {
        const char* name;
        uint32_t sw, sh;
        size_t stride;
        size_t source_bytes;  // 0: exactly what the rows need
        bool scale;
        uint32_t dw, dh;
        size_t out_bytes;  // 0: exactly dw * dh * 3 / 2
        Nv12Error error;
    };
    // The short slice is one byte under 7·40 + 32, and a zero output width reports OddOutputSize.
    // With the huge row pitch, the seven-row span can't fit in size_t, yet the call must refuse it
    // as SourceTooShort.
    const Case cases[] = {
        {"odd output width", 8, 8, 32, 0, true, 3, 4, 0, Nv12Error::OddOutputSize},
        {"odd output height", 8, 8, 32, 0, true, 4, 5, 0, Nv12Error::OddOutputSize},
        {"output width 0", 8, 8, 32, 0, true, 0, 4, 0, Nv12Error::OddOutputSize},
        {"short output", 8, 8, 32, 0, true, 4, 4, 23, Nv12Error::OutputTooSmall},
        {"source width 1", 1, 8, 4, 0, true, 4, 4, 0, Nv12Error::SourceTooSmall},
        {"source height 1", 8, 1, 32, 0, true, 4, 4, 0, Nv12Error::SourceTooSmall},
        {"short row pitch", 8, 8, 31, 0, true, 4, 4, 0, Nv12Error::RowPitchTooShort},
        {"short slice", 8, 8, 40, 7 * 40 + 31, true, 4, 4, 0, Nv12Error::SourceTooShort},
        {"empty slice", 8, 8, 32, 1, true, 4, 4, 0, Nv12Error::SourceTooShort},
        {"huge row pitch", 8, 8, size_t{1} << 62, 64, true, 4, 4, 0, Nv12Error::SourceTooShort},
        {"plain odd width", 7, 8, 28, 0, false, 7, 8, 0, Nv12Error::OddOutputSize},
        {"plain odd height", 8, 7, 32, 0, false, 8, 7, 0, Nv12Error::OddOutputSize},
        {"plain short output", 8, 8, 32, 0, false, 8, 8, 95, Nv12Error::OutputTooSmall},
        {"plain short row pitch", 8, 8, 28, 0, false, 8, 8, 0, Nv12Error::RowPitchTooShort},
        {"plain short slice", 8, 8, 32, 8 * 32 - 1, false, 8, 8, 0, Nv12Error::SourceTooShort},
    };
    for (const Case& c : cases) {
        // The last row needs only its sw·4 pixel bytes, not a whole stride, so this is the exact
        // minimum. In the huge-pitch case the product wraps but goes unused because source_bytes
        // is given.
        const size_t needed = (c.sh - 1) * c.stride + size_t{c.sw} * 4;
        std::vector<uint8_t> source(c.source_bytes != 0 ? c.source_bytes : needed, 200);
        std::vector<uint8_t> out(c.out_bytes != 0 ? c.out_bytes : size_t{c.dw} * c.dh * 3 / 2,
                                 0xA5);
        const std::vector<uint8_t> before = out;
        const Result<void, Nv12Error> result =
            c.scale ? scale_to_nv12(source, c.stride, c.sw, c.sh, c.dw, c.dh, out)
                    : bgra_to_nv12(source, c.stride, c.sw, c.sh, out);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_FALSE(nv12_error_text(result.error()).empty());
        EXPECT_EQ(out, before) << c.name;
    }
}

TEST(Nv12Arguments, RandomArgumentsAreEitherConvertedOrRefusedNeverOverrun) {
    // Buffers are exactly as long as drawn, so the sanitizer build catches any read or write past
    // them; the call must succeed exactly when the arguments are sound.
    std::mt19937 random(1064);
    auto draw = [&](uint32_t most) { return static_cast<uint32_t>(random() % (most + 1)); };
    for (int i = 0; i < 400; ++i) {
        const uint32_t sw = draw(40), sh = draw(40), dw = draw(40), dh = draw(40);
        const size_t padded = size_t{sw} * 4 + draw(8);
        // A padding of 0 to 3 bytes, minus 4, gives a pitch shorter than sw·4. padded is below 4
        // only when sw is 0.
        const size_t stride = padded >= 4 ? padded - 4 : padded;  // sometimes a pitch too short
        const size_t needed = sh == 0 ? 0 : (sh - 1) * stride + size_t{sw} * 4;
        // One draw in four picks a length from 0 to needed, which is usually short but can equal
        // needed. That is why sound compares lengths instead of trusting the draw.
        const size_t source_bytes =
            random() % 4 == 0 ? draw(static_cast<uint32_t>(needed)) : needed;
        const size_t out_needed = size_t{dw} * dh * 3 / 2;
        const size_t out_bytes =
            random() % 4 == 0 ? draw(static_cast<uint32_t>(out_needed)) : out_needed;
        std::vector<uint8_t> source(source_bytes);
        for (uint8_t& byte : source) {
            byte = static_cast<uint8_t>(random());
        }
        std::vector<uint8_t> out(out_bytes, 0xA5);
        // sound restates the acceptance rules: even output sides of at least 2, enough output
        // bytes, a source of at least 2×2, a pitch covering a row's pixels, and enough source
        // bytes.
        const bool sound = dw % 2 == 0 && dh % 2 == 0 && dw >= 2 && dh >= 2 &&
                           out_bytes >= out_needed && sw >= 2 && sh >= 2 &&
                           stride >= size_t{sw} * 4 && source_bytes >= needed;
        const auto result = scale_to_nv12(source, stride, sw, sh, dw, dh, out);
        ASSERT_EQ(bool(result), sound)
            << sw << "x" << sh << " stride " << stride << " bytes " << source_bytes << " into "
            << dw << "x" << dh << " bytes " << out_bytes;
    }
}

// The output is sized for 40×30 plus 64 spare bytes. Only the first 40·30·3/2 = 1800 may be
// written, including the bars around the 30×20 source.
TEST(Nv12Arguments, ExtraOutputBytesAreNeverTouched) {
    std::mt19937 random(9);
    const SourcePicture source = SourcePicture::random(30, 20, 30 * 4 + 12, random);
    std::vector<uint8_t> out(40 * 30 * 3 / 2 + 64, 0xA5);
    ASSERT_TRUE(scale_to_nv12(source.span(), source.stride, 30, 20, 40, 30, out));
    for (size_t i = 40 * 30 * 3 / 2; i < out.size(); ++i) {
        ASSERT_EQ(out[i], 0xA5) << i;
    }
}

}  // namespace
}  // namespace tovimar
