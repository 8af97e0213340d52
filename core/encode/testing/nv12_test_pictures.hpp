// Source pictures and output buffers for the NV12 tests, sized exactly so that the sanitizers catch
// any read or write past the bytes the converter is entitled to.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace tovimar::nv12::testing {

// A BGRA picture whose slice ends right after the last row's last pixel (no trailing padding).
struct SourcePicture {
    std::vector<uint8_t> bytes;
    size_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    SourcePicture(uint32_t w, uint32_t h, size_t row_pitch)
        : stride(row_pitch), width(w), height(h) {
        bytes.assign(h == 0 ? 0 : (h - 1) * row_pitch + size_t{w} * 4, 0);
    }
    static SourcePicture solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b,
                               uint8_t a = 255) {
        SourcePicture picture(w, h, size_t{w} * 4);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                picture.set(x, y, r, g, b, a);
            }
        }
        return picture;
    }
    static SourcePicture random(uint32_t w, uint32_t h, size_t row_pitch, std::mt19937& random) {
        SourcePicture picture(w, h, row_pitch);
        std::uniform_int_distribution<int> byte(0, 255);
        for (uint8_t& value : picture.bytes) {
            value = static_cast<uint8_t>(byte(random));
        }
        return picture;
    }
    void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
        uint8_t* p = bytes.data() + y * stride + size_t{x} * 4;
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = a;
    }
    std::span<const uint8_t> span() const { return bytes; }
};

// An NV12 picture buffer with accessors for its planes.
struct Nv12Picture {
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> bytes;

    Nv12Picture(uint32_t w, uint32_t h, uint8_t fill = 0xA5)
        : width(w), height(h), bytes(size_t{w} * h * 3 / 2, fill) {}
    uint8_t y(uint32_t x, uint32_t row) const { return bytes[size_t{row} * width + x]; }
    uint8_t u(uint32_t x, uint32_t row) const { return chroma(x, row, 0); }
    uint8_t v(uint32_t x, uint32_t row) const { return chroma(x, row, 1); }
    std::span<uint8_t> span() { return bytes; }

  private:
    // (x, row) is a luma position; its chroma pair covers the 2 x 2 block around it.
    uint8_t chroma(uint32_t x, uint32_t row, uint32_t which) const {
        return bytes[size_t{width} * height + size_t{row / 2} * width + x / 2 * 2 + which];
    }
};

}  // namespace tovimar::nv12::testing
