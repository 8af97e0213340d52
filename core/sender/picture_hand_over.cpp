#include "core/sender/picture_hand_over.hpp"

#include <chrono>

namespace tovimar {

FrameSink PictureHandOver::sink_of(std::shared_ptr<PictureHandOver> hand_over) {
    return [hand_over = std::move(hand_over)](const FrameView& frame) {
        return hand_over->take(frame);
    };
}

std::optional<PictureSize> PictureHandOver::first_size() const {
    std::lock_guard lock(mutex_);
    return first_size_;
}

SinkAnswer PictureHandOver::take(const FrameView& frame) {
    std::lock_guard lock(mutex_);
    if (cast_sink_) {
        const SinkAnswer answer = cast_sink_(frame);
        if (answer == SinkAnswer::Taken && !kept_.empty()) {
            std::vector<std::uint8_t>().swap(kept_);  // the change it stood in for came
        }
        return answer;
    }
    if (frame.width < 2 || frame.height < 2 || frame.data == nullptr) {
        return SinkAnswer::Taken;  // nothing to size a cast by, nor to show; wait for a real one
    }
    if (!first_size_) {
        first_size_ = PictureSize{frame.width & ~1u, frame.height & ~1u};
    }
    kept_.assign(frame.data, frame.data + frame.len);
    kept_pitch_ = frame.row_pitch;
    kept_width_ = frame.width;
    kept_height_ = frame.height;
    kept_elapsed_ = frame.elapsed;
    if (readiness_) {
        readiness_->pause();  // the cast starts with this picture; the next waits for the cast
    }
    return SinkAnswer::Taken;
}

void PictureHandOver::attach(FrameSink cast_sink, bool capture_goes_on) {
    std::lock_guard lock(mutex_);
    cast_sink_ = std::move(cast_sink);
    // The capture goes on (after the encoder took the kept picture, if it goes, from the instant
    // the frame limiter tells). A change it kept meanwhile comes through this lock, after us; so
    // does its word that it cannot read it.
    std::function<void()> stand_in;
    if (capture_goes_on) {
        stand_in = [weak = weak_from_this()] {
            if (const std::shared_ptr<PictureHandOver> self = weak.lock()) {
                self->stand_in();
            }
        };
    }
    const bool newer_coming = readiness_ && readiness_->resume(std::move(stand_in));
    if (kept_.empty() || (newer_coming && capture_goes_on)) {
        return;  // the kept picture waits for that change, or for the word that it cannot come
    }
    hand_over_kept();
}

void PictureHandOver::stand_in() {
    std::lock_guard lock(mutex_);
    if (cast_sink_ && !kept_.empty()) {
        hand_over_kept();
    }
}

void PictureHandOver::hand_over_kept() {
    std::vector<std::uint8_t> kept;
    kept.swap(kept_);
    const auto now = std::chrono::steady_clock::now();
    FrameView view;
    view.elapsed = kept_elapsed_;
    view.data = kept.data();
    view.len = kept.size();
    view.row_pitch = kept_pitch_;
    view.width = kept_width_;
    view.height = kept_height_;
    view.timing = FrameTiming{now, now, now};
    // A sink that refuses (the cast is already ending) refuses the next picture too, which ends
    // the capture then; the run's own watch ends it sooner. No picture of this capture was taken
    // by the cast's mailbox yet, so its limiter takes this one.
    (void)cast_sink_(view);
}

}  // namespace tovimar
