// The shared screen's pictures, read from PipeWire on a loop thread of their own.
//
// The portal hands over a PipeWire connection that sees only the shared stream's node. This stream
// connects to that node, settles a format (stream_format.hpp) and, for every buffer that arrives,
// hands the newest picture to the capture's handler while the buffer is held: blue-first pixels in
// place, red-first ones through a copy. Shared memory is mapped by PipeWire; a linear DMA-BUF is
// mapped here, bracketed by the kernel's read synchronisation, its size taken from the picture's
// rows where the producer gives none. A new size from the producer, or a crop region it marks, is
// simply the next picture's size.
//
// A picture that comes sooner than the cast's frame limiter takes one, or while the engine's
// encoder has not taken the last one (sink_readiness.hpp), is held, its buffer kept from the
// producer, until it can be taken; a newer picture takes its place, and the older buffer goes
// back. A buffer without a picture (nothing new in it, marked corrupted) never replaces one. While
// the engine pauses the capture (the receiver connects), the newest picture is held unread, and
// handed over the moment the capture is resumed: the cast starts with it (or, should the producer
// take its buffer back meanwhile, with the picture the cast kept, until the stream's next).
//
// The stream reports its end instead of acting on it: `gone` once the shared node was removed or
// the stream failed after it had run (the person stopped sharing, the window closed), `failure`
// when it could not get going at all. `on_change` is called on the loop thread whenever either
// becomes true, so the owner can wake up and end the capture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/capture/picture_capture.hpp"
#include "core/common/result.hpp"

namespace tovimar {

class PipeWireStream {
  public:
    // Connects through `pipewire_fd` (taken over, also on failure) to node `node_id`.
    // `least_distance` is the least time between two pictures the cast takes (zero: any); the
    // producer is offered a few pictures in each, not more.
    static Result<std::unique_ptr<PipeWireStream>, std::string> open(
        int pipewire_fd, std::uint32_t node_id, CaptureHandler& handler,
        std::chrono::nanoseconds least_distance, std::function<void()> on_change);
    // Disconnects and ends the loop thread; no picture is delivered afterwards.
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    bool gone() const { return gone_.load(); }
    std::optional<std::string> failure() const;
    // The negotiated picture size while the stream runs and has handed over no picture yet;
    // nothing otherwise. `on_change` is called when it is first known.
    std::optional<FrameExtent> silent_size() const;

    struct Loop;  // PipeWire's objects and callbacks (pipewire_stream.cpp)

  private:
    PipeWireStream() = default;
    void mark_gone();
    void mark_failed(std::string text);
    void mark_silent_size(std::optional<FrameExtent> size);

    std::unique_ptr<Loop> loop_;
    std::atomic<bool> gone_{false};
    std::atomic<std::uint64_t> silent_size_{0};  // width << 32 | height; 0: none
    mutable std::mutex failure_mutex_;
    std::optional<std::string> failure_;
    std::function<void()> on_change_;

    friend struct Loop;
};

}  // namespace tovimar
