// Session: one accepted link to a receiver, carrying the cast.
//
// The cast engine hands encoded video and audio packets to the session from its own threads; a
// writer task puts them on the TLS stream together with a keep-alive "ping", and a reader task
// turns what the receiver sends (statistics, key-frame requests, the end of the session) into
// SessionEvents. Both tasks run on the Asio runtime the session was connected on.
//
// What it promises:
// - The send operations never wait: back-pressure shows as SendOutcome::Dropped, never as a blocked
//   encoder thread. The video queue holds 6 frames, the audio queue 32.
// - Audio is always written before video, and both before a keep-alive; a keep-alive never
//   overtakes a queued frame, and ticks that fall due while the writer is busy are not lost.
// - After a dropped video packet no non-key packet is queued until a key frame has been queued
//   (waiting_for_keyframe() tells the encoder to make one).
// - closed() is set before SessionEvent::Closed is delivered and before SendOutcome::Closed is
//   returned; SessionEvent::Closed is always the last event.
// - close_session() ends within the close limit (3 s) even when the receiver stopped reading.
//
// Threads: send_video_packet, send_audio_packet, waiting_for_keyframe, closed and next_event may be
// called from any thread; the engine calls the send operations of one session from one thread at a
// time. The writer and the reader share one strand, which also owns the TLS stream. Close or
// destroy a session before the runtime it was connected on is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/link/control_message.hpp"

namespace tovimar {

// The time limits of a streaming session; the defaults are the product's values.
struct SessionSettings {
    // A keep-alive "ping" at least this often while nothing else is written.
    std::chrono::milliseconds ping_interval{2000};
    // A receiver that sends no control message for this long is gone.
    std::chrono::milliseconds silence_limit{10000};
    // close_session waits at most this long for the writer to deliver what is queued and the "bye".
    std::chrono::milliseconds close_limit{3000};
};

// What the reader reports to the engine, in the order it learnt it.
struct SessionEvent {
    // The receiver asked for a key frame ("keyframe").
    struct KeyframeRequest {
        bool operator==(const KeyframeRequest&) const = default;
    };
    // The receiver's statistics ("stats"); -1, 0 and 0.0 when it did not say.
    using Stats = ReceiverStats;
    // The session ended; the reason is the receiver's "bye" reason, "the receiver went silent",
    // "connection closed" or an error's display text. Always the last event.
    struct Closed {
        std::string reason;
        bool operator==(const Closed&) const = default;
    };

    std::variant<KeyframeRequest, Stats, Closed> value;

    bool operator==(const SessionEvent&) const = default;
};

// The result of send_video_packet.
enum class SendOutcome {
    Sent,     // queued for the writer
    Dropped,  // not queued (queue full, or waiting for a key frame); the session goes on
    Closed,   // the session has ended; treat the link as lost
};

namespace detail {
struct SessionCore;
}

class Session {
  public:
    Session(std::shared_ptr<detail::SessionCore> core);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // A session that was never closed is closed without waiting: its connection is dropped.
    ~Session();

    // The id under which the receiver was remembered; empty when none was known.
    const std::string& receiver_id() const;
    // The "name" of the receiver's hello, else empty.
    const std::string& receiver_name() const;
    // The chosen video codec, "h264" or "h265".
    const std::string& codec() const;
    // The receiver asked for the sound in its "accept".
    bool audio_accepted() const;

    // Queues one encoded access unit (pts in microseconds) without waiting.
    SendOutcome send_video_packet(std::uint64_t pts, bool key, std::span<const std::uint8_t> data);
    // Queues one AAC-LC frame without waiting; dropped without a word when the receiver did not
    // accept sound, the session is closed or the audio queue is full.
    void send_audio_packet(std::uint64_t pts, std::span<const std::uint8_t> data);
    // True after a dropped video packet until a key frame has been queued: force a key frame.
    bool waiting_for_keyframe() const;
    // True once the writer or the reader has ended; nothing is sent any more.
    bool closed() const;
    // The next event of the reader, without waiting; nothing when none is pending. Events are not
    // queued: what waits is at most one key-frame request, the latest statistics and the end, taken
    // in that order (the end always last).
    std::optional<SessionEvent> next_event();

    // Frames waiting in the video queue (for diagnostics and tests).
    std::size_t queued_video_frames() const;

    // Called on the link's writer with a video packet's pts each time the packet has been written
    // to the connection, so the engine can tell how long packets wait in the link. It must return
    // at once and must not call back into the session. Replaces an earlier observer; an empty one
    // removes it.
    using VideoWrittenObserver = std::function<void(std::uint64_t pts)>;
    void on_video_written(VideoWrittenObserver observer);

  private:
    friend asio::awaitable<void> close_session(Session session);
    std::shared_ptr<detail::SessionCore> core_;
};

// Ends the session in order: the frames already queued, then "bye" with the reason "done", then the
// TLS closing message; waits at most the close limit for that, then drops the connection. The
// reader is stopped without a SessionEvent::Closed. Drive it on the runtime the session runs on.
asio::awaitable<void> close_session(Session session);

}  // namespace tovimar
