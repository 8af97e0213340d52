// Helpers for the measurement's tests: screen pixels turned into the receiver's Picture the way a
// sender would (libswscale, BGRA to 4:2:0 YUV), and a real libx264 encoder to send them through.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/test-receiver/picture_decoder.hpp"

namespace tovimar::cast_latency::testing {

// 0x00RRGGBB pixels (rows `stride` pixels apart) as a 4:2:0 picture of the given output size.
test_receiver::Picture to_picture(std::span<const std::uint32_t> pixels, int width, int height,
                                  int stride, int out_width, int out_height);

// The whole screen of an X display as 0x00RRGGBB pixels; empty when the display cannot be read.
std::vector<std::uint32_t> read_screen(const std::string& display_name, int& width, int& height);

// libx264 as a cast uses it (ultrafast, zerolatency, no B-pictures), one access unit per picture.
class X264 {
  public:
    static std::unique_ptr<X264> open(int width, int height, int fps, int bitrate);
    ~X264();
    std::vector<std::uint8_t> encode(const test_receiver::Picture& picture);

  private:
    struct Context;
    explicit X264(std::unique_ptr<Context> context);
    std::unique_ptr<Context> context_;
    std::int64_t pts_ = 0;
};

}  // namespace tovimar::cast_latency::testing
