// The frame sink of a cast's first capture, which starts before the connection and then goes on as
// the cast's first capture run.
//
// Until the cast's own frame sink is attached, it learns the size of the first usable picture (the
// cast's encoded size comes from it) and keeps a copy of it: a compositor that sends pictures only
// when the screen changes may send nothing more for as long as the screen stands still. Then it
// pauses the capture through the capture's own back-pressure (SinkReadiness::pause): while the
// receiver connects, nothing more is read or copied, and what changes meanwhile is kept by the
// capture (unread). Attaching resumes the capture: when it kept a change, it hands over the screen
// as it is now, and that is the cast's first picture; otherwise the kept picture still shows the
// screen and goes to the cast's sink at once (the engine repeats it while nothing changes). Every
// later picture goes straight through. Should the capture find it cannot read the change it kept
// (a window minimised meanwhile is not shown, so not read), the kept picture goes after all, and
// the change follows once the capture can read it: the receiver always gets a picture.
//
// Its lock is held while a picture goes through, so the cast's sink (which converts into a buffer
// of its own) never runs on two threads at once. The capture's thread takes it for every picture,
// the cast thread once, to attach; it is taken before anything the cast's sink takes (the picture
// mailbox's lock, the Pipeline lock on a failure), and never while one of those is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/capture/picture_capture.hpp"
#include "core/encode/nv12.hpp"

namespace tovimar {

class PictureHandOver : public std::enable_shared_from_this<PictureHandOver> {
  public:
    // `readiness` is the capture's own back-pressure (SinkReadiness::over the cast's), which it is
    // started with; none: the capture is not paused before the cast is attached.
    explicit PictureHandOver(std::shared_ptr<SinkReadiness> readiness = nullptr)
        : readiness_(std::move(readiness)) {}

    // The sink to start the capture with; it shares the hand-over.
    static FrameSink sink_of(std::shared_ptr<PictureHandOver> hand_over);

    // The first usable picture's size, each side rounded down to even; nothing before it.
    std::optional<PictureSize> first_size() const;

    // From now on pictures go to `cast_sink`: first the screen as it is now, which is the kept
    // picture (timed from this moment: its wait before the cast began is no part of the sender's
    // way) unless the capture kept a newer change to hand over; the kept picture still goes when
    // the capture then says it cannot read that change. `capture_goes_on` false: the capture has
    // ended, and the kept picture is all there is. A hand-over not owned by a shared_ptr never
    // stands in for a change.
    void attach(FrameSink cast_sink, bool capture_goes_on = true);

  private:
    SinkAnswer take(const FrameView& frame);
    // The capture cannot read the change it promised: the kept picture goes instead.
    void stand_in();
    // Hands the kept picture to the cast's sink, timed from now, and lets go of it. Called with
    // the lock held.
    void hand_over_kept();

    const std::shared_ptr<SinkReadiness> readiness_;
    mutable std::mutex mutex_;
    std::optional<PictureSize> first_size_;
    FrameSink cast_sink_;
    // The newest usable picture while no cast sink is attached, rows `kept_pitch_` bytes apart;
    // once attached, kept until the capture's first picture is taken or the kept one went.
    std::vector<std::uint8_t> kept_;
    std::uint32_t kept_pitch_ = 0;
    std::uint32_t kept_width_ = 0;
    std::uint32_t kept_height_ = 0;
    std::chrono::nanoseconds kept_elapsed_{0};
};

}  // namespace tovimar
