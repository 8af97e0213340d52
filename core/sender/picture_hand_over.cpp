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
        return cast_sink_(frame);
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
    // the frame limiter tells). A change it kept meanwhile comes through this lock, after us.
    const bool newer_coming = readiness_ && readiness_->resume() && capture_goes_on;
    std::vector<std::uint8_t> kept;
    kept.swap(kept_);
    if (kept.empty() || newer_coming) {
        return;
    }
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
    // the capture then; the run's own watch ends it sooner. The cast's mailbox is new, so its
    // limiter takes this first picture.
    (void)cast_sink_(view);
}

}  // namespace tovimar
