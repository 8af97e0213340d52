// Picture capture: how a running capture hands pictures to the cast engine, and how the engine
// starts and stops a capture of a `CaptureSource` on whichever platform it runs.
//
// A platform layer (`CapturePlatform`: X11 today, room for others beside it) runs one capture on a
// thread of its own. It delivers a picture only when something changed on the captured monitor or
// window; the engine repeats the last picture itself when nothing arrives. Every picture goes
// through the `CaptureHandler`, which owns the engine's sink and the two flags the engine polls:
//   - closed: the captured window or monitor went away (set before stop);
//   - stop:   the capture is over (the sink said so, or the item closed).
// Stopping a capture ourselves sets neither flag: a stop is never "closed".
// The handler also passes on the engine's back-pressure (sink_readiness.hpp): a capture reads no
// picture while the engine's encoder has not taken the last one, and reads the newest as soon as
// it has.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/capture_source.hpp"
#include "core/capture/sink_readiness.hpp"
#include "core/common/result.hpp"

namespace tovimar {

// When the capture's part of one picture happened (steady clock), so the cast can tell how long
// a picture waited before it was read and how long the read took. A platform that cannot tell
// when a change was first seen gives the read's start.
struct FrameTiming {
    std::chrono::steady_clock::time_point change_seen;  // the first news of the change arrived
    std::chrono::steady_clock::time_point read_started;
    // The picture is ready and its hand-over starts: the instant the cast's frame limiter counts
    // it at (see CaptureSettings::frame_interval).
    std::chrono::steady_clock::time_point read_ended;
};

// One captured picture, valid only while the sink runs. Pixels are 4 bytes each in the order blue,
// green, red, alpha; rows are `row_pitch` bytes apart (at least 4 × width) and `len` covers all
// rows, the padding between them included: row_pitch × (height - 1) + 4 × width, since the last
// row of a part of a larger picture may end where its buffer does. The size follows the captured
// item and may change between pictures.
struct FrameView {
    std::chrono::nanoseconds elapsed{0};  // since the capture's start instant
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::uint32_t row_pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    FrameTiming timing;
};

// A picture's size in pixels.
struct FrameExtent {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What the engine's sink did with a picture.
class SinkAnswer {
  public:
    enum Kind {
        // Taken, or dropped for good (nothing to show, malformed): its change is handed over.
        Taken,
        // Not taken: the frame limiter counts it too soon after the last taken picture. The
        // capture keeps its change wanted (nothing of it counts as handed over) and hands the
        // screen over again from the limiter's instant (CaptureHandler::sink_takes_from), so a
        // change is never lost to a refusal, however still the screen stands afterwards.
        NotTaken,
        // No more pictures: the capture ends.
        Stop,
    };
    constexpr SinkAnswer(Kind kind) : kind_(kind) {}
    // A sink that only says whether to go on: true is Taken, false Stop.
    constexpr SinkAnswer(bool go_on) : kind_(go_on ? Taken : Stop) {}
    constexpr Kind kind() const { return kind_; }
    constexpr bool operator==(const SinkAnswer&) const = default;

  private:
    Kind kind_;
};

// The engine's callback, called on the capture's own thread.
using FrameSink = std::function<SinkAnswer(const FrameView&)>;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What the engine hands to one capture.
struct CaptureFlags {
    FrameSink sink;
    SharedFlag closed;  // set when the captured item went away
    SharedFlag stop;    // set when the capture is over
    std::chrono::steady_clock::time_point start;
    // Whether the sink can take a picture now; none: always.
    std::shared_ptr<SinkReadiness> readiness;
};

// The locked slot through which the engine passes the flags; the capture empties it when it starts.
struct CaptureFlagsSlot {
    std::mutex mutex;
    std::optional<CaptureFlags> flags;
};

// Delivers pictures to the engine's sink and records the end of the captured item. One handler
// lives for one capture, on the capture's thread.
class CaptureHandler {
  public:
    // Takes the flags out of the slot; an empty slot fails with "capture flags missing".
    static Result<CaptureHandler, CaptureError> take_from(CaptureFlagsSlot& slot);

    // Hands one picture to the sink; its answer. When the sink refuses further pictures, sets the
    // stop flag and answers Stop; the caller then ends the capture. Without `timing`, every
    // moment of the picture is the hand-over.
    SinkAnswer deliver(const std::uint8_t* data, std::uint32_t row_pitch, std::uint32_t width,
                       std::uint32_t height, std::optional<FrameTiming> timing = std::nullopt);

    // The captured item went away: sets the closed flag, then the stop flag. A change it kept for
    // the resume will never come (the engine hands over the picture it kept).
    void on_closed();

    bool stop_requested() const { return flags_.stop->load(); }

    // True when a picture handed over now is taken by the encoder next; while false, a capture
    // reads no picture and keeps what changed for the moment it turns true.
    bool sink_ready() const { return !flags_.readiness || flags_.readiness->ready(); }

    // A change came while the sink is not ready: true when the sink is paused and the capture
    // now owes the engine a picture of the screen as soon as it is ready again (it hands it over
    // then even when nothing differs from its last one); false when it owes nothing.
    bool keep_for_resume() { return flags_.readiness && flags_.readiness->keep_for_resume(); }

    // The change promised by keep_for_resume cannot be read now (SinkReadiness::
    // kept_change_unreadable): the engine hands over the picture it kept, and the capture hands
    // the change over once it can read it.
    void kept_change_unreadable() {
        if (flags_.readiness) {
            flags_.readiness->kept_change_unreadable();
        }
    }

    // The instant from which the engine's frame limiter takes a picture whose hand-over starts
    // then (FrameTiming::read_ended); a capture reads nothing sooner. A time in the past: now.
    std::chrono::steady_clock::time_point sink_takes_from() const {
        return flags_.readiness ? flags_.readiness->takes_from()
                                : std::chrono::steady_clock::time_point();
    }

    // Calls `wake` (on another thread: it must only signal the capture's own) whenever the sink
    // turns ready or the limiter's instant comes sooner, for as long as the returned Waker lives.
    SinkReadiness::Waker wake_when_sink_ready(std::function<void()> wake) {
        return flags_.readiness ? flags_.readiness->call_when_ready(std::move(wake))
                                : SinkReadiness::Waker();
    }

  private:
    explicit CaptureHandler(CaptureFlags flags) : flags_(std::move(flags)) {}
    CaptureFlags flags_;
};

// How every capture of a cast is set up.
struct CaptureSettings {
    bool draw_cursor = true;  // the mouse pointer is drawn into the picture
    bool draw_border =
        false;  // no coloured frame around the captured item (where a platform has one)
    // Where a layer whose system asks the person what to share remembers that permission between
    // captures (the portal's restore token); empty: nothing is remembered.
    std::filesystem::path share_token_file;
    // The cast's frame interval; zero: none. A capture that reads on its own schedule reads no
    // more often than three quarters of it, the share the cast's frame limiter takes; when a
    // picture may be handed over is the limiter's to say (CaptureHandler::sink_takes_from).
    std::chrono::nanoseconds frame_interval{0};
};

// One capture running on its own thread.
class RunningCapture {
  public:
    virtual ~RunningCapture() = default;
    // Asks the capture's thread to quit and waits until it has ended. Sets neither flag.
    virtual void stop() = 0;
    // True once the capture's thread has ended, for whatever reason.
    virtual bool ended() const = 0;
    // The error that ended the capture on its own (a failed read, a lost display); such an end
    // sets neither flag, so the engine keeps its last picture until it stops the capture.
    virtual std::optional<CaptureError> failure() const = 0;
    // True while the system's own dialog asks the person what to share (nothing can arrive
    // before they answer), and after the capture ended there (the person canceled the dialog, or
    // the system refused); false on platforms without one.
    virtual bool asking_person() const { return false; }
    // The size of the pictures to come, where the system has settled it and its stream runs but
    // has sent no picture yet (a compositor that sends only what changed sends nothing while the
    // screen stands still); nothing otherwise, and on platforms that always send a first picture.
    virtual std::optional<FrameExtent> silent_size() const { return std::nullopt; }
};

// The platform's source lists and captures. Stateless from the caller's view; callable from any
// thread.
class CapturePlatform {
  public:
    virtual ~CapturePlatform() = default;

    virtual Result<std::vector<std::string>, CaptureError> list_monitors() = 0;
    virtual Result<std::vector<std::string>, CaptureError> list_windows() = 0;
    virtual std::optional<std::uint32_t> find_window_process(std::string_view title_part) = 0;

    // True when the system itself asks the person what to share (the Wayland portal): the lists
    // are then empty and a monitor source stands for whatever the person picks.
    virtual bool system_picker() const { return false; }

    // Resolves the source and starts capturing it, taking the flags out of `slot`. Fails with
    // NotFound "monitor {i}" or "window containing \"{text}\"", or with Failed.
    virtual Result<std::unique_ptr<RunningCapture>, CaptureError> start_capture(
        const CaptureSource& source, CaptureFlagsSlot& slot, const CaptureSettings& settings) = 0;
};

// The platform layer of this process: the ScreenCast portal (core/capture/portal/) in a Wayland
// session whose portal offers it, X11 otherwise. Chosen at the first call and kept, except that a
// Wayland session whose portal did not answer is asked again at later calls (a portal that starts
// late at login is taken at the next source list or cast). The environment variable
// TOVIMAR_CAPTURE set to "x11" or "portal" forces one layer (tests and diagnostics); see
// portal/capture_layer_choice.hpp. While the choice waits for the portal's answer, `stopped` ends
// the wait: the layer is then the one taken without that answer.
CapturePlatform& default_capture_platform(const std::function<bool()>& stopped = {});

// The NotFound texts of a source that does not resolve.
std::string monitor_not_found_text(std::uint32_t index);
std::string window_not_found_text(std::string_view title_part);

}  // namespace tovimar
