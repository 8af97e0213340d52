// A capture platform that plays a script, for the cast engine's unit tests.
//
// It stands in for the desktop: a list of monitors, a list of windows (with their processes), and
// for each source a script of what its capture does over time: deliver a picture of a given size
// and colour, close (the window went away), or fail on its own. Captures run on their own threads
// and go through the real `CaptureHandler`, so the engine's flags behave as they do on a desktop.
// A script that has run out leaves the capture running without pictures, like a still screen.
//
// As the real captures do, a capture honours the engine's back-pressure (sink_readiness.hpp): a
// scripted picture is the screen changing, and it is handed over only while the sink is ready and
// from the frame limiter's instant on. Until then (and after the limiter refused it) the newest
// change is kept, unread, and handed over the moment it can be taken; while the sink is paused, the
// capture tells the engine it keeps one (keep_for_resume).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/picture_capture.hpp"
#include "core/capture/source_lists.hpp"

namespace tovimar {

struct FakePicture {
    std::uint32_t width = 640;
    std::uint32_t height = 360;
    std::uint32_t row_pitch = 0;  // 0: 4 × width; larger values pad each row
    std::uint8_t blue = 0x80;
    std::uint8_t green = 0x80;
    std::uint8_t red = 0x80;
    std::uint8_t alpha = 0xFF;
};

class FakeCaptureScript {
  public:
    struct Step {
        enum class Kind { Picture, Close, Fail } kind = Kind::Picture;
        std::chrono::milliseconds at{0};  // since the capture started
        FakePicture picture;
        CaptureError error;
    };

    FakeCaptureScript& picture(std::chrono::milliseconds at, FakePicture picture = {});
    // `count` pictures, `every` apart, starting at `at`.
    FakeCaptureScript& pictures(std::chrono::milliseconds at, std::chrono::milliseconds every,
                                int count, FakePicture picture = {});
    FakeCaptureScript& close(std::chrono::milliseconds at);
    FakeCaptureScript& fail(std::chrono::milliseconds at, CaptureError error);
    // The system's dialog asks the person for this long from the start (asking_person()).
    FakeCaptureScript& asks_person_for(std::chrono::milliseconds duration);
    // Once the dialog is over, the stream runs at this size, and says so (silent_size()) until its
    // first picture is handed over: a compositor that sends only changes, on a still screen.
    FakeCaptureScript& stream_runs_at(std::uint32_t width, std::uint32_t height);

    const std::vector<Step>& steps() const { return steps_; }
    std::chrono::milliseconds asking() const { return asking_; }
    std::optional<FrameExtent> stream_size() const { return stream_size_; }

  private:
    std::vector<Step> steps_;
    std::chrono::milliseconds asking_{0};
    std::optional<FrameExtent> stream_size_;
};

struct FakeCaptureSignal;  // how a test reaches a running capture

struct FakeWindow {
    std::string title;
    std::uint32_t process_id = 0;
};

class FakeCapturePlatform final : public CapturePlatform {
  public:
    FakeCapturePlatform();
    ~FakeCapturePlatform() override;

    // The desktop.
    void set_monitors(std::vector<std::string> labels);
    void set_windows(std::vector<FakeWindow> windows);
    void fail_lists(std::optional<CaptureError> error);
    // The system asks the person what to share, as the Wayland portal does (system_picker()).
    void set_system_picker(bool asks) { system_picker_ = asks; }

    // What capturing a source does. A source is scripted as the caller names it; a window source
    // is matched through the window list first, so "Notes" finds the script of "My Notes".
    void script(const CaptureSource& source, FakeCaptureScript script);
    // What every capture of this source after the first plays instead of its script: a
    // compositor that sends pictures only on a change sends a second session nothing while the
    // screen stands still.
    void script_later_starts(const CaptureSource& source, FakeCaptureScript script);
    // Starting a capture of this source fails with `error`.
    void fail_start(const CaptureSource& source, CaptureError error);
    // Every running capture of this source (as scripted: its key) sees its item go away now.
    void close_now(const CaptureSource& source);
    // Every running capture of this source fails on its own now with `error` (a stream that broke).
    void fail_now(const CaptureSource& source, CaptureError error);

    // The next capture of this source runs `action` as the engine first stops it, before the stop
    // returns: a test makes something happen just as the engine ends a run.
    void when_stopped(const CaptureSource& source, std::function<void()> action);

    // What the engine did.
    std::vector<CaptureSource> started() const;  // every start, in order, the failed ones too
    int running() const;                         // captures started and not yet ended
    int stops() const;                           // calls of RunningCapture::stop

    Result<std::vector<std::string>, CaptureError> list_monitors() override;
    Result<std::vector<std::string>, CaptureError> list_windows() override;
    std::optional<std::uint32_t> find_window_process(std::string_view title_part) override;
    bool system_picker() const override { return system_picker_; }
    Result<std::unique_ptr<RunningCapture>, CaptureError> start_capture(
        const CaptureSource& source, CaptureFlagsSlot& slot,
        const CaptureSettings& settings) override;

    struct State;

  private:
    void signal_running(const CaptureSource& source,
                        const std::function<void(FakeCaptureSignal&)>& change);

    std::shared_ptr<State> state_;
    std::atomic<bool> system_picker_{false};
};

}  // namespace tovimar
