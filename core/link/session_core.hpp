// The shared state of one streaming session: what the engine's threads, the writer task and the
// reader task hold in common. Internal to the link; the engine sees only Session.
//
// Ownership and threads:
// - The TLS stream, the writer's timer and the close timer are used on the strand only.
// - The frame queues and the event queue lock internally; the flags are atomic.
// - The writer sets `closed` before it lets go of the queues, and the reader sets it before it
//   delivers SessionEvent::Closed, so whoever sees either also sees `closed`.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/link/frame_queue.hpp"
#include "core/link/session.hpp"

namespace tovimar {

// The TLS stream to a receiver.
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Frames the video queue holds: beyond that, drop and wait for a key frame rather than add delay.
inline constexpr std::size_t kVideoQueueFrames = 6;
// Frames the audio queue holds (about 0.7 s of AAC at 48 kHz).
inline constexpr std::size_t kAudioQueueFrames = 32;

namespace detail {

struct SessionCore : std::enable_shared_from_this<SessionCore> {
    // stream may be empty only in tests of the send side, which start no tasks.
    SessionCore(asio::strand<asio::any_io_executor> strand,
                std::shared_ptr<asio::ssl::context> tls_context, std::shared_ptr<TlsStream> stream,
                SessionSettings settings);

    void wake_writer();
    void push_event(SessionEvent event);
    // Stops both tasks at once by closing the connection (on the strand); the reader then ends
    // without SessionEvent::Closed.
    void drop_connection();

    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream that uses it
    // Shared with the reads the handshake runs in the background; those have ended before
    // streaming starts.
    std::shared_ptr<TlsStream> stream;
    const SessionSettings settings;

    std::string receiver_id;
    std::string receiver_name;
    std::string codec;
    bool audio_accepted = false;

    FrameQueue video{kVideoQueueFrames};
    FrameQueue audio{kAudioQueueFrames};
    std::atomic<bool> skip_until_keyframe{false};
    std::atomic<bool> closed{false};

    // The writer sleeps on this timer until the next keep-alive or until a producer wakes it.
    asio::steady_timer writer_timer;
    std::atomic<bool> writer_waiting{false};
    // Runs while a write waits on the receiver; expiring means it took no byte for the silence
    // limit, and the connection is closed.
    asio::steady_timer write_stall_timer;
    std::atomic<bool> write_stalled{false};
    // close_session waits on this timer; the writer cancels it when it ends.
    asio::steady_timer writer_done_timer;
    std::atomic<bool> writer_finished{false};
    // Set when the session is being torn down on purpose; the reader then reports nothing.
    std::atomic<bool> stopping{false};

    // What the reader has told and the engine not yet taken, guarded by events_mutex. Not a queue:
    // an engine that is busy for a while finds the latest statistics and at most one key-frame
    // request, however much the receiver sent meanwhile.
    std::mutex events_mutex;
    bool keyframe_requested = false;
    std::optional<SessionEvent::Stats> latest_stats;
    std::optional<SessionEvent::Closed> end;

    // Told of every video packet the writer has put on the connection.
    void video_written(const FrameBytes& frame);
    std::mutex observer_mutex;
    Session::VideoWrittenObserver video_written_observer;  // guarded by observer_mutex
};

// Starts the writer and the reader on the core's strand.
void start_session_tasks(const std::shared_ptr<SessionCore>& core);

}  // namespace detail
}  // namespace tovimar
