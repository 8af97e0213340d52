// FrameQueue: the bounded queue of ready-made frames between the engine's threads and the writer.
//
// Producers never wait: a full queue refuses the frame at once, which is how congestion reaches the
// encoder (drop rather than queue; the next key frame repairs the picture). It counts frames, not
// bytes. "Closed" has two sides, as with a channel: the senders close it when no more frames will
// come (the writer drains what is left and then stops), and the writer closes it when it has gone
// (every later push is refused as closed and what was queued is discarded).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/link/frames.hpp"

namespace tovimar {

class FrameQueue {
  public:
    enum class Push { Queued, Full, Closed };

    explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

    // Queues the frame unless the queue is full or the writer has gone.
    Push try_push(FrameBytes&& frame);
    // Queues the session's last frame (the "bye") behind the others even when the queue is full, so
    // that closing never waits on a writer that may be stuck; refused only when the writer has
    // gone.
    Push push_last(FrameBytes&& frame);
    // The oldest frame, or nothing when the queue is empty.
    std::optional<FrameBytes> try_pop();

    // No more frames will be pushed.
    void close_senders();
    // The senders have closed and every frame has been taken.
    bool finished() const;
    // The writer has gone: drop what is queued and refuse what comes.
    void close_receiver();

    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<FrameBytes> frames_;
    bool senders_closed_ = false;
    bool receiver_closed_ = false;
};

}  // namespace tovimar
