/*
 * Checks the portal stream's format negotiation and buffer arithmetic by building SPA pods into
 * stack buffers and reading them back. offered_formats fills a caller's builder with eight
 * raw-video offers, fastest_rate turns a least picture interval into the rate ceiling those offers
 * carry, and buffer_params asks for metadata. read_negotiated_format and pixel_order read a fixed
 * format back. readable_size, rows_fit, chunk_has_picture, cropped_area and copy_swapping_red_blue
 * decide what part of a delivered buffer is read and how. select_options is checked against portal
 * offers of several versions. Each pod pointer stays valid only while the storage array of its
 * test lives.
 */
#include "core/capture/portal/stream_format.hpp"

#include <gtest/gtest.h>
#include <spa/buffer/meta.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>

#include "core/capture/portal/portal_bus.hpp"

namespace tovimar {
namespace {

// Looks up the video format property and returns its id. A missing property or a non-id value is
// recorded as a failure and gives 0, so the caller's comparison fails as well instead of reading
// through a null pointer.
std::uint32_t format_of(const spa_pod* pod) {
    const spa_pod_prop* prop = spa_pod_find_prop(pod, nullptr, SPA_FORMAT_VIDEO_format);
    std::uint32_t id = 0;
    EXPECT_NE(prop, nullptr);
    if (prop != nullptr) {
        EXPECT_EQ(spa_pod_get_id(&prop->value, &id), 0);
    }
    return id;
}

// Entries 0 to 3 are the shared memory offers in the order BGRx, BGRA, RGBx, RGBA. Entries 4 to 7
// repeat that order with a modifier, hence expected[i % 4]: for example i = 6 expects RGBx.
TEST(StreamFormat, ShmFirstThenLinearDmaBufForEachBlueAndRedFirstFormat) {
    std::uint8_t storage[4096];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const std::vector<const spa_pod*> formats = offered_formats(builder, fastest_rate({}));
    ASSERT_EQ(formats.size(), 8u);
    const std::uint32_t expected[] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                      SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA};
    for (std::size_t i = 0; i < formats.size(); ++i) {
        ASSERT_NE(formats[i], nullptr);
        EXPECT_EQ(format_of(formats[i]), expected[i % 4]) << i;
        const spa_pod_prop* modifier =
            spa_pod_find_prop(formats[i], nullptr, SPA_FORMAT_VIDEO_modifier);
        if (i < 4) {
            EXPECT_EQ(modifier, nullptr) << "shared memory offers come first, without modifier";
            continue;
        }
        ASSERT_NE(modifier, nullptr) << i;
        // The flags are compared whole, so adding or dropping any flag on the modifier property
        // fails here.
        EXPECT_EQ(modifier->flags, SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
        std::uint32_t count = 0;
        std::uint32_t choice = 0;
        // For an Enum choice the values are the default followed by the alternatives, all int64
        // here. count covers all of them, so every listed modifier must be the linear one.
        const spa_pod* values = spa_pod_get_values(&modifier->value, &count, &choice);
        ASSERT_EQ(choice, static_cast<std::uint32_t>(SPA_CHOICE_Enum));
        const auto* longs = static_cast<const std::int64_t*>(SPA_POD_BODY_CONST(values));
        for (std::uint32_t v = 0; v < count; ++v) {
            EXPECT_EQ(static_cast<std::uint64_t>(longs[v]), kLinearModifier)
                << "only the linear layout can be read through a memory map";
        }
    }
}

// 64 bytes cannot hold even the first offer. offered_formats is expected to still return entries,
// with nulls where building failed, so callers must check each pointer before use.
TEST(StreamFormat, TooSmallABuilderGivesNullsNotACrash) {
    std::uint8_t storage[64];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const std::vector<const spa_pod*> formats = offered_formats(builder, fastest_rate({}));
    EXPECT_EQ(formats.front(), nullptr);
}

// The default and the fastest of a rate range property.
struct RateRange {
    // In SPA order for a Range choice: default, minimum, maximum.
    spa_fraction preferred, slowest, fastest;
};
// Reads the three fractions of a Range property. A missing property is recorded as a failure and
// gives all-zero fractions, so every later comparison also fails.
RateRange rate_range(const spa_pod* format, std::uint32_t key) {
    const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, key);
    EXPECT_NE(prop, nullptr) << key;
    if (prop == nullptr) {
        return {};
    }
    std::uint32_t count = 0;
    std::uint32_t choice = 0;
    const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    EXPECT_EQ(choice, static_cast<std::uint32_t>(SPA_CHOICE_Range));
    EXPECT_EQ(count, 3u);
    const auto* fractions = static_cast<const spa_fraction*>(SPA_POD_BODY_CONST(values));
    return {fractions[0], fractions[1], fractions[2]};
}

// A compositor on a fast screen is asked for no more pictures than the stream hands over (one each
// least distance, three quarters of the cast's interval), at a fixed rate or a variable one (0/1
// with its fastest in maxFramerate).
TEST(StreamFormat, OnePictureEachLeastDistanceIsTheFastestOffered) {
    struct Case {
        std::chrono::nanoseconds interval;  // the least distance
        std::uint32_t fastest;              // pictures a second
        std::uint32_t preferred;            // the fixed rate preferred
    };
    using std::chrono::nanoseconds;
    // Fastest is a second divided by the interval, rounded up, at least 1, with 360 when the
    // interval is not positive or is shorter than a 360th of a second. Preferred is that value
    // capped at 60. For example 12.5 ms gives 80 fastest and 60 preferred, 150 ms gives 6.67 which
    // rounds up to 7, and 16,666,666 ns gives 60.000002 which rounds up to 61.
    const Case cases[] = {
        {nanoseconds(12'500'000), 80, 60},  // a 60 fps cast
        {nanoseconds(25'000'000), 40, 40},  // a 30 fps cast
        {nanoseconds(150'000'000), 7, 7},   // 5 fps: rounded up, never slower than the hold
        {nanoseconds(16'666'666), 61, 60},  // just under a sixtieth of a second
        {std::chrono::seconds(3), 1, 1},    // slower than one a second: one a second
        {nanoseconds(1), 360, 60},          // faster than any screen
        {nanoseconds(0), 360, 60},          // none: any screen's rate
        {nanoseconds(-5), 360, 60},         // nonsense: as none
    };
    for (const Case& c : cases) {
        // fastest_rate always gives a whole number of pictures a second, so the denominator must
        // be exactly 1.
        const spa_fraction fastest = fastest_rate(c.interval);
        EXPECT_EQ(fastest.num, c.fastest) << c.interval.count();
        EXPECT_EQ(fastest.denom, 1u) << c.interval.count();
        std::uint8_t storage[4096];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const std::vector<const spa_pod*> formats = offered_formats(builder, fastest);
        ASSERT_EQ(formats.size(), 8u);
        // All eight offers carry the same rates, whatever their pixel format or buffer kind.
        for (const spa_pod* format : formats) {
            ASSERT_NE(format, nullptr);
            const RateRange rate = rate_range(format, SPA_FORMAT_VIDEO_framerate);
            EXPECT_EQ(rate.preferred.num, c.preferred) << c.interval.count();
            // A 0/1 minimum lets the compositor choose a variable rate. maxFramerate then carries
            // the ceiling as both its default and its maximum.
            EXPECT_EQ(rate.slowest.num, 0u) << "a variable rate is welcome";
            EXPECT_EQ(rate.fastest.num, c.fastest) << c.interval.count();
            const RateRange variable = rate_range(format, SPA_FORMAT_VIDEO_maxFramerate);
            EXPECT_EQ(variable.preferred.num, c.fastest) << c.interval.count();
            EXPECT_EQ(variable.fastest.num, c.fastest) << c.interval.count();
        }
    }
}

// Only ParamMeta objects parse here. Any other buffer parameter is skipped, and the metadata must
// come as header, then crop region, each sized to its SPA struct.
TEST(StreamFormat, BuffersAskForTheHeaderAndTheCropRegion) {
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    std::vector<std::uint32_t> metas;
    for (const spa_pod* param : buffer_params(builder, NegotiatedFormat{})) {
        ASSERT_NE(param, nullptr);
        std::uint32_t type = 0;
        std::int32_t size = 0;
        if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_ParamMeta, nullptr, SPA_PARAM_META_type,
                                 SPA_POD_Id(&type), SPA_PARAM_META_size, SPA_POD_Int(&size)) >= 0) {
            metas.push_back(type);
            EXPECT_EQ(size, type == SPA_META_VideoCrop ? sizeof(spa_meta_region)
                                                       : sizeof(spa_meta_header));
        }
    }
    EXPECT_EQ(metas, (std::vector<std::uint32_t>{SPA_META_Header, SPA_META_VideoCrop}));
}

// With no maxsize, a DMA-BUF is read as offset + stride × height in 64 bits: 64 + 5376 × 720 =
// 3,870,784. A stated maxsize is taken as given, and shared memory with maxsize 0 holds nothing.
// The all-max case sums to 2^64 − 2^32, which still fits.
TEST(StreamFormat, ADmaBufWithoutSizesIsReadAsItsRows) {
    struct Case {
        const char* what;
        bool dma_buf;
        std::uint32_t maxsize, offset, stride, height;
        std::uint64_t readable;
    };
    const Case cases[] = {
        {"DMA-BUF with no sizes", true, 0, 0, 5120, 720, 5120ull * 720},
        {"DMA-BUF with no sizes, rows further in", true, 0, 64, 5376, 720, 64 + 5376ull * 720},
        {"DMA-BUF whose producer says its size", true, 8 << 20, 0, 5120, 720, 8 << 20},
        {"shared memory says its size", false, 5120 * 720, 0, 5120, 720, 5120 * 720},
        {"shared memory without a size holds nothing", false, 0, 0, 5120, 720, 0},
        {"huge rows do not wrap", true, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
         0xFFFFFFFFull + 0xFFFFFFFFull * 0xFFFFFFFFull},
    };
    for (const Case& c : cases) {
        const std::uint64_t size =
            readable_size(c.dma_buf, c.maxsize, c.offset, c.stride, c.height);
        EXPECT_EQ(size, c.readable) << c.what;
    }
    // What is read is then exactly the rows: a picture of such a DMA-BUF fits, one row more not.
    EXPECT_TRUE(rows_fit(readable_size(true, 0, 64, 5120, 720), 64, 5120, 1280, 720));
    EXPECT_FALSE(rows_fit(readable_size(true, 0, 64, 5120, 720), 64, 5120, 1280, 721));
}

// A zero chunk size means no new picture, except for a DMA-BUF whose maxsize is also zero: such a
// producer fills in neither size.
TEST(StreamFormat, AnEmptyChunkIsAPictureOnlyFromADmaBufWithoutSizes) {
    struct Case {
        const char* what;
        bool dma_buf;
        std::uint32_t chunk_size, maxsize;
        bool picture;
    };
    const Case cases[] = {
        {"shared memory with a picture", false, 5120 * 720, 5120 * 720, true},
        {"shared memory, nothing new", false, 0, 5120 * 720, false},
        {"shared memory without any size", false, 0, 0, false},
        {"DMA-BUF with a picture", true, 5120 * 720, 8 << 20, true},
        {"DMA-BUF whose producer gives no sizes", true, 0, 0, true},
        {"DMA-BUF with a size, nothing new", true, 0, 8 << 20, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chunk_has_picture(c.dma_buf, c.chunk_size, c.maxsize), c.picture) << c.what;
    }
}

// cropped_area intersects the crop region with a 1920 × 1080 picture. No region, an empty region
// or no overlap gives the whole picture. For example (1800, 1000, 640, 480) ends at x 2440, so it
// keeps width 1920 − 1800 = 120 and height 1080 − 1000 = 80. (−100, −50, 640, 480) keeps 540 × 430
// from the origin.
TEST(StreamFormat, TheCropRegionIsCutToThePicture) {
    struct Case {
        const char* what;
        std::optional<spa_region> crop;
        PictureArea area;
    };
    const Case cases[] = {
        {"no region", std::nullopt, {0, 0, 1920, 1080}},
        {"a window inside", SPA_REGION(100, 50, 640, 480), {100, 50, 640, 480}},
        {"the whole picture", SPA_REGION(0, 0, 1920, 1080), {0, 0, 1920, 1080}},
        {"empty width", SPA_REGION(100, 50, 0, 480), {0, 0, 1920, 1080}},
        {"empty height", SPA_REGION(100, 50, 640, 0), {0, 0, 1920, 1080}},
        {"past the right and bottom edges",
         SPA_REGION(1800, 1000, 640, 480),
         {1800, 1000, 120, 80}},
        {"left of and above the picture", SPA_REGION(-100, -50, 640, 480), {0, 0, 540, 430}},
        {"wholly outside", SPA_REGION(2000, 0, 640, 480), {0, 0, 1920, 1080}},
        {"wholly above", SPA_REGION(0, -480, 640, 480), {0, 0, 1920, 1080}},
        {"huge", SPA_REGION(INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX), {0, 0, 1920, 1080}},
        {"one pixel in the corner", SPA_REGION(1919, 1079, 1, 1), {1919, 1079, 1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cropped_area(1920, 1080, c.crop), c.area) << c.what;
    }
}

// Builds a fixed 1280 × 720 raw format at 60/1. The modifier flag is set only when a modifier is
// passed, and that flag is what marks the format as a DMA-BUF when read back.
const spa_pod* fixed_format(spa_pod_builder& builder, spa_video_format format,
                            std::optional<std::uint64_t> modifier) {
    spa_video_info_raw info{};
    info.format = format;
    info.size = spa_rectangle{1280, 720};
    info.framerate = spa_fraction{60, 1};
    if (modifier) {
        info.flags = SPA_VIDEO_FLAG_MODIFIER;
        info.modifier = *modifier;
    }
    return spa_format_video_raw_build(&builder, SPA_PARAM_Format, &info);
}

TEST(StreamFormat, NegotiatedFormatTellsSizeOrderAndBufferKind) {
    std::uint8_t storage[2048];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);

    // Both pods are appended to one builder, so the first stays intact while the second is built.
    auto shm = read_negotiated_format(fixed_format(builder, SPA_VIDEO_FORMAT_BGRx, std::nullopt));
    ASSERT_TRUE(shm);
    EXPECT_EQ(shm->width, 1280u);
    EXPECT_EQ(shm->height, 720u);
    EXPECT_FALSE(shm->dma_buf);
    EXPECT_EQ(pixel_order(shm->format), PixelOrder::BlueFirst);

    // Passing modifier 0 must read back as kLinearModifier.
    auto dma = read_negotiated_format(fixed_format(builder, SPA_VIDEO_FORMAT_RGBA, 0));
    ASSERT_TRUE(dma);
    EXPECT_TRUE(dma->dma_buf);
    EXPECT_EQ(dma->modifier, kLinearModifier);
    EXPECT_EQ(pixel_order(dma->format), PixelOrder::RedFirst);

    // A planar YUV format has no four-byte pixel order, so it gets none.
    EXPECT_EQ(pixel_order(SPA_VIDEO_FORMAT_NV12), std::nullopt);
    EXPECT_EQ(read_negotiated_format(nullptr), std::nullopt);
}

// Rows fit when offset + (height − 1) × stride + width × 4 is within the region, stride is at
// least width × 4, and width and height are nonzero. Padded case: 719 × 5200 + 5120 = 3,743,920
// bytes are needed, more than 3,686,400. The huge case must give false without wrapping.
TEST(StreamFormat, RowsFitOnlyInsideTheRegion) {
    struct Case {
        std::size_t region, offset;
        std::uint32_t stride, width, height;
        bool fits;
    };
    const Case cases[] = {
        {5120 * 720, 0, 5120, 1280, 720, true},
        {5120 * 720 - 1, 0, 5120, 1280, 720, false},     // one byte short
        {5120 * 719 + 5120, 0, 5200, 1280, 720, false},  // padded rows need more
        {5200 * 719 + 5120, 0, 5200, 1280, 720, true},   // the last row needs no padding
        {5120 * 720 + 16, 16, 5120, 1280, 720, true},
        {5120 * 720 + 16, 17, 5120, 1280, 720, false},
        {5120 * 720, 0, 5116, 1280, 720, false},  // a stride shorter than a row
        {100, 200, 4, 1, 1, false},               // offset past the end
        {4096, 0, 4, 0, 1, false},                // nothing to show
        {4096, 0, 4, 1, 0, false},
        {std::size_t{1} << 40, 0, 0xFFFFFFFFu, 0x3FFFFFFFu, 0xFFFFFFFFu, false},  // huge sizes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rows_fit(c.region, c.offset, c.stride, c.width, c.height), c.fits)
            << c.region << " " << c.offset << " " << c.stride << " " << c.width << "x" << c.height;
    }
}

// Swaps bytes 0 and 2 of each four-byte pixel (1, 2, 3, 4 becomes 3, 2, 1, 4) and drops the row
// padding. out's earlier content, the 42, is replaced, leaving exactly 16 bytes.
TEST(StreamFormat, RedFirstPicturesAreCopiedBlueFirstWithoutThePadding) {
    // 2 x 2 pixels, rows 12 bytes apart (4 bytes of padding).
    const std::uint8_t source[] = {
        1, 2,  3,  4,  5,  6,  7,  8,  0xEE, 0xEE, 0xEE, 0xEE,
        9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE,
    };
    std::vector<std::uint8_t> out{42};
    copy_swapping_red_blue(source, 12, 2, 2, out);
    const std::vector<std::uint8_t> expected = {3,  2,  1, 4,  7,  6,  5,  8,
                                                11, 10, 9, 12, 15, 14, 13, 16};
    EXPECT_EQ(out, expected);
}

// With the portal's bits (monitor 1, window 2, virtual 4; embedded cursor 2), types keep monitor
// and window from the offer and fall back to monitor. The embedded pointer is asked for only when
// it is offered and wanted. Persisting (2) and the token need version 4 or later and a request
// that allows remembering.
TEST(SelectOptions, AsksForMonitorAndWindowOneSourceEmbeddedPointerAndRemembering) {
    struct Case {
        const char* what;
        ScreencastOffer offer;
        ShareRequest request;
        std::uint32_t types;
        std::optional<std::uint32_t> cursor;
        std::optional<std::uint32_t> persist;
        std::optional<std::string> token;
    };
    // A request with a token that wants the pointer and allows remembering, as the later cases
    // vary those fields one at a time.
    const ShareRequest with_token{"tok", true, true};
    const Case cases[] = {
        {"everything offered", {5, 7, 7}, with_token, 3, 2, 2, "tok"},
        {"monitors only (wlroots)", {4, 1, 7}, with_token, 1, 2, 2, "tok"},
        {"virtual only still asks for a monitor",
         {4, 4, 7},
         {std::nullopt, true, true},
         1,
         2,
         2,
         std::nullopt},
        {"no embedded pointer",
         {4, 3, 5},
         {std::nullopt, true, true},
         3,
         std::nullopt,
         2,
         std::nullopt},
        {"pointer not wanted",
         {4, 3, 7},
         {std::nullopt, false, true},
         3,
         std::nullopt,
         2,
         std::nullopt},
        {"nothing to remember in",
         {4, 3, 7},
         {std::nullopt, true, false},
         3,
         2,
         std::nullopt,
         std::nullopt},
        {"version 3 knows no tokens", {3, 3, 7}, with_token, 3, 2, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const SelectOptions options = select_options(c.request, c.offer);
        EXPECT_EQ(options.types, c.types) << c.what;
        EXPECT_EQ(options.cursor_mode, c.cursor) << c.what;
        EXPECT_EQ(options.persist_mode, c.persist) << c.what;
        EXPECT_EQ(options.restore_token, c.token) << c.what;
    }
}

}  // namespace
}  // namespace tovimar
