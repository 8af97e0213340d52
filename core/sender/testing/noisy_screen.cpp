/*
 * Acts as a desktop with a single monitor, index 0, whose captures deliver random noise. Each
 * start_capture takes the handler from the slot and creates a NoiseCapture. That object runs a
 * thread which fills a buffer with opaque pixels from a seeded mt19937 and hands it to the handler
 * once every interval. Each capture takes the next seed, so two captures differ from each other,
 * yet a run repeats.
 */
#include "core/sender/testing/noisy_screen.hpp"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace tovimar::testing {
namespace {

// Delivers a picture every interval on its own thread until stopped or refused.
class NoiseCapture final : public RunningCapture {
  public:
    // The thread starts in the initializer and runs run() at once. The lambda is mutable so that
    // run can take the moved handler by non-const reference.
    NoiseCapture(CaptureHandler handler, std::uint32_t width, std::uint32_t height,
                 std::chrono::milliseconds interval, std::uint32_t seed)
        : thread_([this, handler = std::move(handler), width, height, interval, seed]() mutable {
              run(handler, width, height, interval, seed);
          }) {}
    // Stopping joins the thread, so it never outlives the object.
    ~NoiseCapture() override { stop(); }

    // quit_ is checked in both loops, so a stop waits for at most one 2 ms sleep or one delivery
    // in progress. A second call finds the thread unjoinable and returns.
    void stop() override {
        quit_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Set only when run leaves its loop: on stop(), on the handler's stop request, or on a Stop
    // answer.
    bool ended() const override { return ended_; }
    std::optional<CaptureError> failure() const override { return std::nullopt; }

  private:
    void run(CaptureHandler& handler, std::uint32_t width, std::uint32_t height,
             std::chrono::milliseconds interval, std::uint32_t seed) {
        std::mt19937 random(seed);
        // width is widened before the multiply, so the pixel count is computed in size_t; 640 x
        // 360 gives 230,400 pixels, or 921,600 bytes.
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
        auto next = std::chrono::steady_clock::now();
        while (!quit_ && !handler.stop_requested()) {
            for (std::uint32_t& pixel : pixels) {
                pixel = random() | 0xFF000000u;  // opaque
            }
            // The row stride is in bytes: 4 per pixel, so a width of 640 gives 2560.
            if (handler.deliver(reinterpret_cast<const std::uint8_t*>(pixels.data()), width * 4,
                                width, height) == SinkAnswer::Stop) {
                break;
            }
            // The deadline advances from the previous deadline, not from now, so timing does not
            // drift. After a late delivery the next wait is shorter, or skipped.
            next += interval;
            while (!quit_ && std::chrono::steady_clock::now() < next) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ended_ = true;
    }

    std::atomic<bool> quit_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;  // last: starts once the flags above exist
};

}  // namespace

NoisyScreen::NoisyScreen(std::uint32_t width, std::uint32_t height,
                         std::chrono::milliseconds interval, std::uint32_t seed)
    : width_(width), height_(height), interval_(interval), seed_(seed) {}

Result<std::vector<std::string>, CaptureError> NoisyScreen::list_monitors() {
    // For 640 x 360 this gives "0: 640x360 @ 30 Hz"; the rate text does not depend on interval.
    return std::vector<std::string>{"0: " + std::to_string(width_) + "x" + std::to_string(height_) +
                                    " @ 30 Hz"};
}

Result<std::vector<std::string>, CaptureError> NoisyScreen::list_windows() {
    return std::vector<std::string>{};
}

std::optional<std::uint32_t> NoisyScreen::find_window_process(std::string_view) {
    return std::nullopt;
}

Result<std::unique_ptr<RunningCapture>, CaptureError> NoisyScreen::start_capture(
    const CaptureSource& source, CaptureFlagsSlot& slot, const CaptureSettings&) {
    const auto* monitor = std::get_if<MonitorSource>(&source);
    // A monitor other than 0 is reported by its index, and a window source is reported through
    // window_not_found_text("").
    if (monitor == nullptr || monitor->index != 0) {
        return unexpected(CaptureError::not_found(monitor ? monitor_not_found_text(monitor->index)
                                                          : window_not_found_text("")));
    }
    auto handler = CaptureHandler::take_from(slot);
    if (!handler) {
        return unexpected(handler.error());
    }
    // seed_++ gives each later capture the next seed.
    return std::unique_ptr<RunningCapture>(
        std::make_unique<NoiseCapture>(std::move(*handler), width_, height_, interval_, seed_++));
}

}  // namespace tovimar::testing
