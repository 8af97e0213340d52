// Reads a rectangle of an X drawable into memory, as BGRA pixels with their row pitch.
//
// It uses one MIT-SHM segment, kept for the reader's life and replaced only when a larger picture
// needs more room, so a read is a single request with no copy through the socket. When the server
// cannot share memory with us (no extension, another host) it falls back to plain XGetImage.
// Only 32-bit pixels with blue in the lowest byte are accepted (every TrueColor depth-24 or
// depth-32 visual on a little-endian server); others fail with a clear error.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <string>

#include "core/common/result.hpp"

namespace tovimar {

// Pixels of the last read; valid until the next read or the reader's end.
struct PixelRows {
    std::uint8_t* data = nullptr;
    std::uint32_t row_pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ReadFailure {
    int x_error = 0;   // the X error code, 0 when the failure was ours
    std::string text;  // "An X11 call failed: ..."
};

class ImageReader {
  public:
    // `use_shm` false forces the XGetImage path.
    ImageReader(Display* display, bool use_shm = true);
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    // Reads width × height pixels at (x, y) of `drawable`, whose visual and depth are given.
    Result<PixelRows, ReadFailure> read(Drawable drawable, Visual* visual, int depth, int x, int y,
                                        std::uint32_t width, std::uint32_t height);

    bool using_shm() const { return shm_usable_; }

  private:
    Result<PixelRows, ReadFailure> read_shared(Drawable drawable, Visual* visual, int depth, int x,
                                               int y, std::uint32_t width, std::uint32_t height);
    Result<PixelRows, ReadFailure> read_plain(Drawable drawable, Visual* visual, int x, int y,
                                              std::uint32_t width, std::uint32_t height);
    bool ensure_segment(std::size_t bytes);
    void release_segment();
    void release_image();

    Display* display_;
    bool shm_usable_;
    XShmSegmentInfo segment_{};
    std::size_t segment_bytes_ = 0;
    XImage* image_ = nullptr;  // describes the current size; over the segment or owned (plain)
    bool image_is_shared_ = false;
};

}  // namespace tovimar
