// PictureDecoder: turns the video a sender streams back into pictures, so that tests can check that
// real pictures arrived (their size, and what they show) rather than only that bytes arrived.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovimar::test_receiver {

// One decoded picture in 8-bit planar YUV; chroma planes are subsampled as the stream says.
struct Picture {
    int width = 0;
    int height = 0;
    int chroma_shift_x = 1;  // log2 of the horizontal chroma subsampling (1 for 4:2:0)
    int chroma_shift_y = 1;  // log2 of the vertical chroma subsampling (1 for 4:2:0)
    std::array<std::vector<std::uint8_t>, 3> planes;  // Y, U, V, rows packed without padding
    std::array<int, 3> plane_width{};
    std::array<int, 3> plane_height{};

    // Mean of each plane (Y, U, V) over the rectangle given in luma pixels; clipped to the picture.
    std::array<double, 3> mean_yuv(int x, int y, int width, int height) const;
};

class PictureDecoder {
  public:
    // codec: "h264" or "h265". Nothing when libavcodec has no such decoder.
    static std::unique_ptr<PictureDecoder> open(const std::string& codec);
    ~PictureDecoder();

    // Feeds one access unit; returns the picture(s) it completed (usually one), or an error text.
    std::vector<Picture> decode(std::span<const std::uint8_t> access_unit, std::string& error);

  private:
    struct Codec;
    explicit PictureDecoder(std::unique_ptr<Codec> codec);
    std::unique_ptr<Codec> codec_;
};

}  // namespace tovimar::test_receiver
