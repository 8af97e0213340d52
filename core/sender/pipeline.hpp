// The frame pipeline: how pictures become video packets on the link.
//
// Pictures arrive two ways and end in one place. The capture calls the frame sink for every picture
// the screen delivers; a frame limiter takes at most about one per frame interval, scales it into a
// buffer of the capture thread's own and hands it over through the picture mailbox. The pacing
// thread is the encode thread: it picks each new picture up at once and encodes and sends it, and
// when the screen delivers nothing new it encodes the last picture again, so the receiver keeps a
// steady stream; it also carries the receiver's messages (statistics, key-frame requests, the end
// of the session) into the engine. Both new pictures and repeats go through
// `encode_and_send_frame`, which owns the video encoder, the timestamps, the per-packet
// bookkeeping, the reaction to the link's answers and the bitrate controller. A new picture never
// waits for an encode: the capture's thread takes only the mailbox's lock.
//
// Latency rule: drop rather than queue. The link's queue is short; a full queue drops the packet,
// forces a key frame and counts towards lowering the bitrate.
#pragma once

#include <memory>

#include "core/capture/picture_capture.hpp"
#include "core/sender/cast_shared.hpp"

namespace tovimar {

// Records the failure that ends the cast, unless one is recorded already.
void record_error(PipelineState& pipeline, CastError error);

// Sends Bitrate for a change that has not been announced yet.
void announce_bitrate_change(const CastShared& cast, PipelineState& pipeline);

// Encodes `last_picture` and hands the packets to the session. Call with the Pipeline lock and the
// session slot's lock held; `now` is the moment of the call (the picture's timestamp).
void encode_and_send_frame(CastShared& cast, PipelineState& pipeline, Session& session, Instant now,
                           bool repeat);

// The frame sink of every capture run of the cast (the capture's own thread calls it).
FrameSink make_cast_frame_sink(std::shared_ptr<CastShared> cast);

// The lost reason of a send that found the session closed (the session tells the real reason a
// moment later through its events).
inline constexpr const char* kConnectionLost = "connection lost";

// Takes every event waiting on the session and acts on it; true when the session's end (its
// Closed event) was among them. Call with both locks held.
bool take_session_events(CastShared& cast, PipelineState& pipeline, Session& session);

// The pacing (encode) thread's body: encodes each new picture from the mailbox, repeats the last
// picture when nothing new comes, and carries the session's events. Returns when the cast ends,
// and closes the mailbox then, which ends the capture.
void frame_pacing_loop(std::shared_ptr<CastShared> cast);

}  // namespace tovimar
