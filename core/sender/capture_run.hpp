// Capture runs and the source loop: the capture of the cast's source, on the cast thread itself.
//
// A cast captures one source at a time, as a sequence of runs: the configured source first, then
// each source the user switches to. Between runs the source loop takes switch requests, tells the
// application what happened (Switched, SwitchFailed, SourceLost), points the sound thread at the
// new source's process and forces a key frame. The encoded size never changes: every source is
// scaled to it, so a switch never reopens the encoder.
//
// The first run starts before the connection (`FirstCapture`): the cast learns its size from that
// capture's first picture, and the same capture goes on as the source loop's first run, its
// newest picture the cast's first. Whatever the layer, a cast start is one capture start: where the
// system asks the person what to share, one question.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/capture/picture_capture.hpp"
#include "core/encode/nv12.hpp"
#include "core/sender/cast_shared.hpp"
#include "core/sender/picture_hand_over.hpp"

namespace tovimar {

// What every capture of a cast asks for: the pointer drawn in, no border, the shared-screen
// permission remembered in the configuration's token file.
CaptureSettings cast_capture_settings(const CastConfig& config);

// A capture started with its flags.
struct StartedCapture {
    std::unique_ptr<RunningCapture> capture;
    SharedFlag closed;
    SharedFlag stop;
};

// The cast's first capture, started as the cast starts. Its pictures are kept (PictureHandOver)
// until the source loop takes it over with the cast's frame sink; a capture that is never taken
// over is stopped and released with this object.
class FirstCapture {
  public:
    // Starts capturing `source`; a start that fails is kept as the failure. `cast_readiness` is
    // the back-pressure of the cast's mailbox; the capture has its own over it, paused from its
    // first picture until it is taken over.
    FirstCapture(CapturePlatform& platform, CaptureSource source, const CaptureSettings& settings,
                 const std::shared_ptr<SinkReadiness>& cast_readiness);
    ~FirstCapture();
    FirstCapture(FirstCapture&&) noexcept;
    FirstCapture& operator=(FirstCapture&&) = delete;

    const CaptureSource& source() const { return source_; }
    // The first usable picture's size, each side rounded down to even; nothing before it.
    std::optional<PictureSize> size() const;
    // The system's dialog is asking the person what to share: no picture can come before they
    // answer.
    bool asking_person() const;
    // The size the running capture's stream has settled on while it has sent no picture, each
    // side rounded down to even; nothing otherwise.
    std::optional<PictureSize> silent_size() const;
    // Why the capture could not start, or why it ended on its own; nothing while it runs, and
    // nothing when its item closed.
    std::optional<CaptureError> failure() const;
    // The running capture, its pictures now going to `cast_sink` (the kept picture first);
    // nothing when it could not start or was taken over before.
    std::optional<StartedCapture> take_over(FrameSink cast_sink);
    // The capture ended before its first picture without a failure of its own (its item closed).
    bool ended_without_picture() const;

  private:
    CaptureSource source_;
    std::shared_ptr<PictureHandOver> hand_over_;
    std::optional<StartedCapture> started_;
    std::optional<CaptureError> start_failure_;
};

// Whether a capture's stream has run without sending a picture, at a size the system settled, for
// `wait`: a compositor that sends pictures only on a change sends nothing on a still screen. Such
// a capture is cast all the same (at the start, at that size); its first change is its first
// picture.
class SilentStreamWatch {
  public:
    explicit SilentStreamWatch(std::chrono::milliseconds wait) : wait_(wait) {}
    // The settled size once `capture` has been silent for the wait, looked at now; nothing
    // before, and nothing while it is not silent (the wait starts again).
    std::optional<PictureSize> settled(const FirstCapture& capture, Instant now);

  private:
    std::chrono::milliseconds wait_;
    std::optional<Instant> since_;
};

// A switch made before the running capture was broken: the new source, and its capture, which
// has its first picture and keeps it for the cast, or whose stream runs silent.
struct MadeSwitch {
    CaptureSource source;
    FirstCapture capture;
};

// How one run ended: `closed` when the captured item went away; `switched_to` when a switch whose
// new source asked the person got its first picture (or its stream ran silent for the wait).
struct RunEnd {
    bool closed = false;
    std::optional<MadeSwitch> switched_to;
};

// One run of a capture that hands its pictures to the cast's frame sink, until the sink refuses
// pictures, the item closes, the cast ends (stop, the engine's own stop, the time limit) or a
// switch request waits; the capture is stopped then. A capture that fails while running ends the
// run with its error, or as closed when its item is gone.
//
// Where the system asks the person what to share (`platform.system_picker()`), a switch request
// does not end the run at once: the new source's capture starts beside it and asks while this one
// goes on. Its first picture ends the run (`switched_to`), as does its stream running silent for
// `silent_stream_wait` (a still screen on a compositor that sends only changes: the cast repeats
// its last picture until the new source's first); when it fails or the person declines,
// `SwitchFailed` is sent and this run simply goes on, with nothing asked again. When this run's
// source goes away or its capture fails while the person is being asked, the answer decides: a
// choice is switched to; after a decline the source is lost (or the run ends with its capture's
// failure), unless the person has asked again meanwhile: that request is asked for in turn, and
// its answer decides. When the cast's sink refuses pictures while the person is asked, the
// question is answered with `SwitchFailed`.
Result<RunEnd, CaptureError> run_capture(const std::shared_ptr<CastShared>& cast,
                                         CapturePlatform& platform, StartedCapture started,
                                         SwitchRequest& switch_slot);

// How the source loop ended.
struct SourceLoopEnd {
    std::optional<CaptureError> failure;  // the capture of the current source failed
    bool source_gone = false;             // the source closed just as the cast was ending anyway
};

// Captures `first`'s source (its running capture taken over, or a new one when it has none), then
// every source switched to, until the cast ends. Whenever no source is left to capture (it went
// away, or a switch failed with nothing to go back to), `SourceLost` says so; a request made as
// the source went is then taken as in that state. A request made as a switch failed is taken
// after `SwitchFailed`, by the run that goes back (or the lost state). A source that asked the
// person to choose again
// (`MonitorSource::choose_again`) is kept, once replaced, as the remembered choice: going back to
// it after a failed switch does not ask a second time.
SourceLoopEnd run_source_loop(const std::shared_ptr<CastShared>& cast, CapturePlatform& platform,
                              FirstCapture first, SwitchRequest& switch_slot);

}  // namespace tovimar
