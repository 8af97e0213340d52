// What the capture asks PipeWire for, and how a shared picture becomes a `FrameView`.
//
// The engine wants 4-byte pixels in the order blue, green, red, alpha. The capture offers the
// formats that give exactly that (BGRx, BGRA) first, then their red-first twins (RGBx, RGBA),
// whose pixels are copied with red and blue swapped. Each format is offered twice: first as shared
// memory, which the processor reads at full speed and which every compositor can give, then as a
// DMA-BUF with the linear layout only (rows one after the other, which the processor can read
// through a memory map, if more slowly: such memory is often uncached). A compositor that can only
// hand over DMA-BUFs in a tiled or compressed layout (which only the graphics card can read) finds
// no match there and sends shared memory.
//
// The fastest rate offered (also as the fastest of a variable rate) is a few times the cast's own
// (pipewire_stream.cpp says how many), so a compositor on a fast screen does not copy every refresh
// for nothing. Not the cast's own rate: a compositor held to it copies on a grid of its own, and a
// picture drawn just after a copy waits most of an interval for the next. Each buffer
// may carry a crop region (a window's stream can be a larger picture with the window's area
// marked): only that area is handed over.
#pragma once

#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <spa/pod/pod.h>
#include <spa/utils/defs.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovimar {

// DRM's "linear" layout modifier (drm_fourcc.h's DRM_FORMAT_MOD_LINEAR).
inline constexpr std::uint64_t kLinearModifier = 0;

// The formats asked for, in order of preference.
inline constexpr spa_video_format kOfferedFormats[] = {
    SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA};

enum class PixelOrder {
    BlueFirst,  // as the engine wants it: handed over in place
    RedFirst,   // copied with red and blue swapped
};

// The order of a negotiated format; nothing for a format that was never asked for.
std::optional<PixelOrder> pixel_order(std::uint32_t spa_format);

// The fastest rate to ask for: one picture each `least_distance` (rounded up to whole pictures a
// second), or the fastest any screen has when there is none.
spa_fraction fastest_rate(std::chrono::nanoseconds least_distance);

// The two EnumFormat objects of each offered format (shared memory, then linear DMA-BUF), built
// into `builder`, at most `fastest` pictures a second. Returns the objects in order; nullptrs mean
// the builder's buffer was too small.
std::vector<const spa_pod*> offered_formats(spa_pod_builder& builder, spa_fraction fastest);

// The format PipeWire settled on.
struct NegotiatedFormat {
    std::uint32_t format = 0;  // spa_video_format
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool dma_buf = false;  // a modifier was negotiated: the buffers are DMA-BUFs
    std::uint64_t modifier = 0;
};
std::optional<NegotiatedFormat> read_negotiated_format(const spa_pod* format);

// The Buffers and Meta parameters answering a negotiated format: DMA-BUF buffers when a modifier
// was negotiated, shared memory (memfd or plain memory) otherwise; the header and crop region
// metadata.
std::vector<const spa_pod*> buffer_params(spa_pod_builder& builder, const NegotiatedFormat& format);

// How many bytes of a buffer's data, from its start, may be read for the picture. Shared memory
// holds what the producer says (`maxsize`). A DMA-BUF producer may leave that at 0, as PipeWire
// allows: then it is the picture's rows, `height` of `stride` bytes after the chunk's `offset`.
std::uint64_t readable_size(bool dma_buf, std::uint32_t maxsize, std::uint32_t offset,
                            std::uint32_t stride, std::uint32_t height);

// Whether a buffer whose chunk says `chunk_size` bytes carries a picture. A size of 0 means
// nothing new in it, except from a DMA-BUF producer that gives no sizes at all (`maxsize` 0 too,
// as PipeWire allows).
bool chunk_has_picture(bool dma_buf, std::uint32_t chunk_size, std::uint32_t maxsize);

// A rectangle of a picture, in pixels.
struct PictureArea {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PictureArea&) const = default;
};

// The part of a `width` x `height` picture to hand over: the producer's crop region (a point that
// may lie left of or above the picture, and a size), cut to the picture; the whole picture when
// there is no region, or it is empty or lies wholly outside.
PictureArea cropped_area(std::uint32_t width, std::uint32_t height,
                         const std::optional<spa_region>& crop);

// True when `height` rows of `width` pixels, `stride` bytes apart, starting `offset` bytes in,
// lie inside a region of `region_size` bytes (and the stride holds a whole row).
bool rows_fit(std::size_t region_size, std::size_t offset, std::uint32_t stride,
              std::uint32_t width, std::uint32_t height);

// Copies a red-first picture into `out` as tightly packed blue-first rows (4 × width bytes each).
void copy_swapping_red_blue(const std::uint8_t* source, std::uint32_t stride, std::uint32_t width,
                            std::uint32_t height, std::vector<std::uint8_t>& out);

}  // namespace tovimar
