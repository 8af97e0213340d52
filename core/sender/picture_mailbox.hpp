// The hand-over of taken pictures from the capture's thread to the encode thread.
//
// The capture's thread runs the frame limiter and converts each taken picture into NV12 in a buffer
// of its own, then puts it into a one-picture mailbox: the newest picture wins, and a picture that
// was not picked up yet is replaced. The encode thread (the pacing thread) picks it up, encodes it
// and sends it, and repeats the last picture when nothing new comes. So a new picture never waits
// for an encode in progress (a repeat, a slow encoder, a reconnection): the capture's thread takes
// only the mailbox's own short lock.
//
// The frame limiter's state lives here, with the mailbox, because it is decided on the capture's
// thread at the picture's arrival. The capture is told (sink_readiness.hpp) from which instant the
// limiter takes the next picture, and reads nothing sooner. The buffers are swapped, never copied:
// three of them rotate between the capture's thread, the mailbox and the pipeline's last picture.
//
// While a picture waits in the mailbox, the capture is held back (sink_readiness.hpp): it reads
// and converts no newer picture, which would only replace this one unseen and take time from the
// encoder; once the encode thread takes the picture, the capture reads the newest screen.
//
// The mailbox's lock is the innermost one but for the readiness's own: what the capture is told
// (held, released, the limiter's instant) is told while it is held, so the capture hears every
// decision in the order it was made and an older instant never overwrites a newer one.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/capture/picture_capture.hpp"
#include "core/sender/pacing_rules.hpp"

namespace tovimar {

// A taken picture's moments, for the stage timing.
struct TakenMoments {
    FrameTiming read;                                 // the capture's part
    std::chrono::steady_clock::time_point arrived;    // the picture reached the frame limiter
    std::chrono::steady_clock::time_point converted;  // its NV12 was ready
};

class PictureMailbox {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    // `readiness` is what the capture is told about the encoder taking its pictures.
    PictureMailbox(std::size_t picture_bytes, std::chrono::nanoseconds frame_interval, Instant now,
                   std::shared_ptr<SinkReadiness> readiness)
        : readiness_(std::move(readiness)),
          picture_(picture_bytes, 0),
          last_taken_(now),
          gap_average_(frame_interval),
          frame_interval_(frame_interval) {}

    // Capture side. Counts the arrival and asks the frame limiter; true when the picture is to be
    // taken. `counted_at` is the instant the limiter counts the picture at (limiter_instant).
    bool arrive(Instant counted_at) {
        std::lock_guard lock(mutex_);
        frames_arrived_ += 1;
        return new_run_ || should_take_frame(has_picture_, last_was_repeat_,
                                             counted_at - last_taken_, frame_interval_);
    }

    // Capture side: a new capture run starts (a switch to another source). Its first picture is
    // taken whenever it comes: the source's first picture is what the receiver must see, and a
    // still source sends no other.
    void start_new_run() {
        std::lock_guard lock(mutex_);
        new_run_ = true;
        tell_takes_from_locked();
    }

    // Capture side. Puts the converted picture (counted at `counted_at`, as for arrive) into the
    // mailbox in exchange for the buffer it replaces, which the caller converts the next picture
    // into. The picture put in ends the allowance a repeat gave: the next one is taken three
    // quarters of an interval after it, whether or not the encoder has sent it yet.
    void put(std::vector<std::uint8_t>& picture, const TakenMoments& moments, Instant counted_at) {
        {
            std::lock_guard lock(mutex_);
            readiness_->hold();
            // (A first picture may have been handed over before the mailbox was made.)
            gap_average_ = next_gap_average(
                gap_average_, std::max(std::chrono::nanoseconds(0), counted_at - last_taken_));
            last_taken_ = counted_at;
            has_picture_ = true;
            new_run_ = false;
            last_was_repeat_ = false;
            frames_taken_ += 1;
            picture_.swap(picture);
            moments_ = moments;
            full_ = true;
            tell_takes_from_locked();
        }
        changed_.notify_all();
    }

    // Capture side: false once the encode thread has ended (the cast is over).
    bool open() const {
        std::lock_guard lock(mutex_);
        return !closed_;
    }

    // Encode side. Waits up to `wait` for a picture (returns at once when one waits or the mailbox
    // is closed).
    void wait_for_picture(std::chrono::nanoseconds wait) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [&] { return full_ || closed_; });
    }

    // Encode side. Takes the waiting picture in exchange for `last_picture`'s buffer; its moments,
    // or nothing when no picture waits.
    std::optional<TakenMoments> take(std::vector<std::uint8_t>& last_picture) {
        std::lock_guard lock(mutex_);
        if (!full_) {
            return std::nullopt;
        }
        full_ = false;
        last_picture.swap(picture_);
        readiness_->release();
        return moments_;
    }

    // Encode side: whether the picture last handed to the encoder was a repeat (the frame limiter
    // takes the next picture at once after one, until a picture is put in). A new picture sent
    // while a newer one already waits leaves the newer one's rule in force.
    void note_sent(bool repeat) {
        std::lock_guard lock(mutex_);
        last_was_repeat_ = repeat && !full_;
        tell_takes_from_locked();
    }

    // Encode side: no picture will be picked up any more; the capture is told to stop.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            readiness_->release();  // a held capture hands over once more and hears of the end
        }
        changed_.notify_all();
    }

    // What the capture is told about the encoder taking its pictures.
    const std::shared_ptr<SinkReadiness>& readiness() const { return readiness_; }

    std::chrono::nanoseconds gap_average() const {
        std::lock_guard lock(mutex_);
        return gap_average_;
    }
    std::uint64_t frames_arrived() const {
        std::lock_guard lock(mutex_);
        return frames_arrived_;
    }
    std::uint64_t frames_taken() const {
        std::lock_guard lock(mutex_);
        return frames_taken_;
    }

  private:
    // Tells the capture the instant from which the frame limiter takes the next picture
    // (Instant() for at once).
    void tell_takes_from_locked() {
        if (new_run_ || !has_picture_ || last_was_repeat_) {
            readiness_->take_from(Instant());
        } else {
            readiness_->take_from(last_taken_ + least_take_distance(frame_interval_));
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const std::shared_ptr<SinkReadiness> readiness_;
    std::vector<std::uint8_t> picture_;  // NV12 at the encoded size; a picture when full_
    TakenMoments moments_{};
    bool full_ = false;
    bool closed_ = false;
    // The frame limiter.
    Instant last_taken_;                    // the instant the frame limiter last took a picture at
    std::chrono::nanoseconds gap_average_;  // smoothed gap between taken pictures
    const std::chrono::nanoseconds frame_interval_;
    bool has_picture_ = false;      // a picture has been taken
    bool last_was_repeat_ = false;  // the encoder's last picture was a repeat
    bool new_run_ = false;          // a new capture run has not had a picture taken yet
    std::uint64_t frames_arrived_ = 0;
    std::uint64_t frames_taken_ = 0;
};

}  // namespace tovimar
