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
#pragma once

#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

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

// The two EnumFormat objects of each offered format (shared memory, then linear DMA-BUF), built
// into `builder`. Returns the objects in order; nullptrs mean the builder's buffer was too small.
std::vector<const spa_pod*> offered_formats(spa_pod_builder& builder);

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
// was negotiated, shared memory (memfd or plain memory) otherwise.
std::vector<const spa_pod*> buffer_params(spa_pod_builder& builder, const NegotiatedFormat& format);

// True when `height` rows of `width` pixels, `stride` bytes apart, starting `offset` bytes in,
// lie inside a region of `region_size` bytes (and the stride holds a whole row).
bool rows_fit(std::size_t region_size, std::size_t offset, std::uint32_t stride,
              std::uint32_t width, std::uint32_t height);

// Copies a red-first picture into `out` as tightly packed blue-first rows (4 × width bytes each).
void copy_swapping_red_blue(const std::uint8_t* source, std::uint32_t stride, std::uint32_t width,
                            std::uint32_t height, std::vector<std::uint8_t>& out);

}  // namespace tovimar
