// NoisyScreen: a stand-in desktop whose one monitor shows fresh random noise in every picture.
//
// Noise does not compress, so a cast of it fills its bitrate whatever the encoder: the stream is as
// heavy as the configured bitrate allows, which is what a test of a congested network or a receiver
// that stops reading needs (a still or single-coloured screen would cost a few bytes a picture).
// The noise is seeded, so a run can be repeated. Pictures go through the real CaptureHandler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/capture/picture_capture.hpp"

namespace tovimar::testing {

class NoisyScreen final : public CapturePlatform {
  public:
    NoisyScreen(std::uint32_t width, std::uint32_t height, std::chrono::milliseconds interval,
                std::uint32_t seed = 1);

    Result<std::vector<std::string>, CaptureError> list_monitors() override;
    Result<std::vector<std::string>, CaptureError> list_windows() override;
    std::optional<std::uint32_t> find_window_process(std::string_view title_part) override;
    // Monitor 0 only; anything else is not found.
    Result<std::unique_ptr<RunningCapture>, CaptureError> start_capture(
        const CaptureSource& source, CaptureFlagsSlot& slot,
        const CaptureSettings& settings) override;

  private:
    std::uint32_t width_;
    std::uint32_t height_;
    std::chrono::milliseconds interval_;
    std::uint32_t seed_;
};

}  // namespace tovimar::testing
