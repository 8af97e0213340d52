/*
 * One mutex guards the deque and both close flags, so each call is atomic against the others and
 * none waits for space or frames. Senders push until close_senders is called. The writer pops
 * until finished() sees the senders closed and the deque drained. close_receiver empties the
 * deque, so later try_pop calls return nothing.
 */
#include "core/link/frame_queue.hpp"

namespace tovimar {

FrameQueue::Push FrameQueue::try_push(FrameBytes&& frame) {
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || senders_closed_) {
        return Push::Closed;
    }
    if (frames_.size() >= capacity_) {
        return Push::Full;
    }
    frames_.push_back(std::move(frame));
    return Push::Queued;
}

FrameQueue::Push FrameQueue::push_last(FrameBytes&& frame) {
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || senders_closed_) {
        return Push::Closed;
    }
    // There is no capacity check here, so size() may exceed capacity().
    frames_.push_back(std::move(frame));
    return Push::Queued;
}

std::optional<FrameBytes> FrameQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) {
        return std::nullopt;
    }
    FrameBytes frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

void FrameQueue::close_senders() {
    std::lock_guard lock(mutex_);
    senders_closed_ = true;
}

bool FrameQueue::finished() const {
    std::lock_guard lock(mutex_);
    return senders_closed_ && frames_.empty();
}

void FrameQueue::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    frames_.clear();
}

std::size_t FrameQueue::size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

}  // namespace tovimar
