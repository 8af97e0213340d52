/*
 * Builds the PipeWire parameter objects a capture stream offers and answers with, and holds the
 * checks and copy applied to each received buffer. offered_formats writes eight EnumFormat
 * objects, the four formats as shared memory and then as linear DMA-BUF, capped by the rate
 * fastest_rate computes. Once a format is fixed, read_negotiated_format parses it and
 * buffer_params answers with buffer count, data types, and header and crop metadata. For each
 * buffer, chunk_has_picture, readable_size and rows_fit decide whether and how far its memory may
 * be read, and cropped_area picks the rectangle. pixel_order then chooses between handing the rows
 * over and copy_swapping_red_blue.
 */
#include "core/capture/portal/stream_format.hpp"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <limits>

namespace tovimar {
namespace {

// The sizes and rates a screen can have; the producer picks its own.
constexpr spa_rectangle kDefaultSize{1920, 1080};
constexpr spa_rectangle kSmallestSize{1, 1};
constexpr spa_rectangle kLargestSize{16384, 16384};
constexpr spa_fraction kDefaultRate{60, 1};
constexpr spa_fraction kSlowestRate{0, 1};  // 0/1: a variable rate
constexpr spa_fraction kFastestRate{360, 1};
constexpr spa_fraction kSlowestMaxRate{1, 1};

// Enough buffers that the producer never waits for us, few enough to stay small.
constexpr int kBuffers = 8;
// PipeWire settles the buffer count within 2 to 16, preferring 8.
constexpr int kFewestBuffers = 2;
constexpr int kMostBuffers = 16;

// The nearer of `rate` and `fastest` to zero.
spa_fraction at_most(spa_fraction rate, spa_fraction fastest) {
    // Compares the fractions by cross-multiplying in 64 bits, where two 32-bit products cannot
    // overflow. For example, 60/1 against 30/1 gives 60 ≤ 30, which is false, so 30/1 is returned;
    // on a tie `rate` wins.
    return std::uint64_t{rate.num} * fastest.denom <= std::uint64_t{fastest.num} * rate.denom
               ? rate
               : fastest;
}

const spa_pod* one_format(spa_pod_builder& builder, spa_video_format format, bool dma_buf,
                          spa_fraction fastest) {
    spa_pod_frame object;
    // Opens the object frame that the final pop closes; every property added in between belongs to
    // it.
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                        SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), 0);
    if (dma_buf) {
        // The producer fixes the modifier when it allocates; we can read only the linear layout.
        spa_pod_frame choice;
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier,
                             SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
        // An Enum choice carries its default before its alternatives, which is why the linear
        // modifier is written twice: once as the default, once as the only allowed value.
        spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
        spa_pod_builder_long(&builder, static_cast<int64_t>(kLinearModifier));  // the default
        spa_pod_builder_long(&builder, static_cast<int64_t>(kLinearModifier));
        spa_pod_builder_pop(&builder, &choice);
    }
    // Keeps the default inside the range: with `fastest` at 30/1 the default becomes 30/1 instead
    // of 60/1.
    const spa_fraction rate = at_most(kDefaultRate, fastest);
    // A compositor that sends pictures only when the screen changes says 0/1 and its fastest rate
    // in maxFramerate.
    spa_pod_builder_add(
        &builder, SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&kDefaultSize, &kSmallestSize, &kLargestSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &kSlowestRate, &fastest),
        SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&fastest, &kSlowestMaxRate, &fastest), 0);
    // Pop gives null when the builder ran out of room, and offered_formats passes that on
    // unchanged.
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

}  // namespace

// Padding and alpha variants map alike, because the fourth byte is never reordered.
std::optional<PixelOrder> pixel_order(std::uint32_t spa_format) {
    switch (spa_format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA:
            return PixelOrder::BlueFirst;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA:
            return PixelOrder::RedFirst;
        default:
            return std::nullopt;
    }
}

spa_fraction fastest_rate(std::chrono::nanoseconds least_distance) {
    if (least_distance <= std::chrono::nanoseconds::zero()) {
        return kFastestRate;
    }
    const auto count = static_cast<std::uint64_t>(least_distance.count());
    // Rounds up to whole pictures a second. For example, 7 ms gives (1e9 + 6999999) / 7000000 =
    // 143 rather than 142, and 16666667 ns gives 60.
    const std::uint64_t per_second = (std::uint64_t{1'000'000'000} + count - 1) / count;
    if (per_second >= kFastestRate.num) {
        return kFastestRate;
    }
    // A distance longer than a second still gives 1/1, the rounded-up value of a rate below one.
    return spa_fraction{static_cast<std::uint32_t>(per_second < 1 ? 1 : per_second), 1};
}

std::vector<const spa_pod*> offered_formats(spa_pod_builder& builder, spa_fraction fastest) {
    std::vector<const spa_pod*> formats;
    // All shared-memory objects come before all DMA-BUF ones, and kOfferedFormats' order is kept
    // within each, which is the preference order PipeWire sees.
    for (const bool dma_buf : {false, true}) {
        for (const spa_video_format format : kOfferedFormats) {
            formats.push_back(one_format(builder, format, dma_buf, fastest));
        }
    }
    return formats;
}

std::optional<NegotiatedFormat> read_negotiated_format(const spa_pod* format) {
    if (format == nullptr) {
        return std::nullopt;
    }
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(format, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) {
        return std::nullopt;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(format, &info) < 0) {
        return std::nullopt;
    }
    NegotiatedFormat negotiated;
    negotiated.format = info.format;
    negotiated.width = info.size.width;
    negotiated.height = info.size.height;
    // Only the presence of the modifier property counts, not its value, so a negotiated linear
    // modifier of 0 still marks a DMA-BUF.
    negotiated.dma_buf = spa_pod_find_prop(format, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
    negotiated.modifier = info.modifier;
    return negotiated;
}

std::vector<const spa_pod*> buffer_params(spa_pod_builder& builder,
                                          const NegotiatedFormat& format) {
    const int data_types =
        format.dma_buf ? (1 << SPA_DATA_DmaBuf) : ((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    std::vector<const spa_pod*> params;
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kBuffers, kFewestBuffers, kMostBuffers), SPA_PARAM_BUFFERS_blocks,
        SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(data_types))));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))))));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_region))))));
    return params;
}

bool chunk_has_picture(bool dma_buf, std::uint32_t chunk_size, std::uint32_t maxsize) {
    // A zero chunk size counts as a picture only for a DMA-BUF whose maxsize is also 0; shared
    // memory with chunk size 0 is skipped.
    return chunk_size != 0 || (dma_buf && maxsize == 0);
}

std::uint64_t readable_size(bool dma_buf, std::uint32_t maxsize, std::uint32_t offset,
                            std::uint32_t stride, std::uint32_t height) {
    if (!dma_buf || maxsize > 0) {
        return maxsize;
    }
    // Summed in 64 bits so a large stride times height cannot wrap; offset 0, stride 7680 and
    // height 1080 give 8294400.
    return std::uint64_t{offset} + std::uint64_t{stride} * height;
}

PictureArea cropped_area(std::uint32_t width, std::uint32_t height,
                         const std::optional<spa_region>& crop) {
    const PictureArea whole{0, 0, width, height};
    // A region with zero width or height counts as none.
    if (!crop || crop->size.width == 0 || crop->size.height == 0) {
        return whole;
    }
    // One axis: the part of [start, start + length) inside [0, limit).
    const auto cut = [](std::int64_t start, std::int64_t length, std::int64_t limit,
                        std::uint32_t& from, std::uint32_t& count) {
        // Signed 64-bit, so a negative position and a start plus length past 32 bits compute
        // without wrapping. For example, x = -100 and width 500 on a 1920-wide picture give from 0
        // and count 400.
        const std::int64_t first = std::max<std::int64_t>(start, 0);
        const std::int64_t last = std::min<std::int64_t>(start + length, limit);
        if (last <= first) {
            return false;
        }
        from = static_cast<std::uint32_t>(first);
        count = static_cast<std::uint32_t>(last - first);
        return true;
    };
    PictureArea area;
    // If either axis misses the picture entirely, the whole picture is used rather than an empty
    // area.
    if (!cut(crop->position.x, crop->size.width, width, area.x, area.width) ||
        !cut(crop->position.y, crop->size.height, height, area.y, area.height)) {
        return whole;
    }
    return area;
}

bool rows_fit(std::size_t region_size, std::size_t offset, std::uint32_t stride,
              std::uint32_t width, std::uint32_t height) {
    const std::uint64_t row = std::uint64_t{width} * 4;
    // Checked first, so that height - 1 and region_size - offset below cannot wrap around.
    if (width == 0 || height == 0 || stride < row || offset > region_size) {
        return false;
    }
    // The last row needs only width × 4 bytes, not a full stride; width 100, stride 512 and height
    // 3 need 512 × 2 + 400 = 1424 bytes after offset.
    const std::uint64_t needed = std::uint64_t{stride} * (height - 1) + row;
    return needed <= region_size - offset;
}

void copy_swapping_red_blue(const std::uint8_t* source, std::uint32_t stride, std::uint32_t width,
                            std::uint32_t height, std::vector<std::uint8_t>& out) {
    const std::size_t row = std::size_t{width} * 4;
    // `out` holds rows packed at width × 4 bytes whatever the source stride. The source must hold
    // `height` rows, `stride` bytes apart, which is what rows_fit checks.
    out.resize(row * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = source + std::size_t{stride} * y;
        std::uint8_t* to = out.data() + row * y;
        for (std::size_t x = 0; x < row; x += 4) {
            // Bytes 0 and 2 trade places while 1 and 3 stay, so R, G, B, A becomes B, G, R, A.
            to[x] = in[x + 2];
            to[x + 1] = in[x + 1];
            to[x + 2] = in[x];
            to[x + 3] = in[x + 3];
        }
    }
}

}  // namespace tovimar
