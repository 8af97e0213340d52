#include "core/sender/pipeline.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/encode/nv12.hpp"
#include "core/sender/engine_thread.hpp"
#include "core/sender/pacing_rules.hpp"

namespace tovimar {

namespace {

// The receiver's own end reasons: the cast ends instead of reconnecting.
bool is_receiver_end_reason(const std::string& reason) {
    return reason == "replaced" || reason == "receiver_stopped" || reason == "stopped_by_receiver";
}

// The AMF encoder gets a forced key frame at least this often.
constexpr std::chrono::seconds kAmfKeyInterval{2};

// With TOVIMAR_SIMULATE_CONGESTION, the first picture this long after the start records drops...
constexpr std::chrono::seconds kCongestionDelay{5};
// ...this many of them, enough for the bitrate controller to lower the bitrate.
constexpr int kSimulatedDrops = 8;

double millis_between(Instant from, Instant to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void record_error(PipelineState& pipeline, CastError error) {
    if (!pipeline.error) {
        pipeline.error = std::move(error);
    }
}

void announce_bitrate_change(CastShared& cast, PipelineState& pipeline) {
    if (pipeline.bitrate_changed) {
        std::uint32_t bps = *pipeline.bitrate_changed;
        pipeline.bitrate_changed.reset();
        cast.send(cast_event::Bitrate{bps});
    }
}

}  // namespace

void encode_and_send_frame(CastShared& cast, PipelineState& p, Session& session, Instant now,
                           bool repeat) {
    if (p.lost_reason) {
        return;  // nothing is encoded while the link is lost
    }
    if (!p.encoder) {
        EncoderConfig config{cast.params.width, cast.params.height,
                             cast.params.fps,   p.bitrate_controller.current(),
                             cast.params.gop,   p.hevc};
        auto opened = make_video_encoder(config, cast.params.choice);
        if (!opened) {
            record_error(p, make_cast_error("encoder", opened.error().display()));
            return;
        }
        p.encoder.emplace(std::move(opened).value());
        if (FfmpegEncoder* external = p.encoder->external()) {
            // A stalled program must not hold the Pipeline lock (and with it the stop) for its
            // whole write limit: the picture is given up once the cast is ending.
            external->set_give_up([&cast] { return cast.stopping(); });
        }
        p.encoder_name = std::string(p.encoder->name());
        p.last_forced_key = now;
    }

    const std::uint64_t pts = micros_since(cast.streaming_start, now);

    bool force_key = false;
    if (session.waiting_for_keyframe() || p.force_keyframe) {
        force_key = true;
        p.last_forced_key = now;
    } else if (p.encoder_name == "amf" && p.last_forced_key &&
               now - *p.last_forced_key >= kAmfKeyInterval) {
        force_key = true;
        p.last_forced_key = now;
    }

    auto packets = p.encoder->encode(p.last_picture, static_cast<std::int64_t>(pts), force_key);
    p.force_keyframe = false;
    p.submit_times.push_back(now);
    p.last_send = now;
    p.last_was_repeat = repeat;
    if (repeat) {
        p.repeated_frames += 1;
    }
    if (!packets) {
        if (cast.stopping()) {
            // Given up (or failed) because the cast is ending: the end is the stop's, not the
            // encoder's. The encoder may be half-fed, so it is not used again.
            p.encoder.reset();
            return;
        }
        record_error(p, make_cast_error("encoder", packets.error().display()));
        return;
    }

    for (const EncodedPacket& packet : *packets) {
        // Latency: from the submission of the oldest unanswered picture to this moment, the
        // packet about to be sent (a fresh clock reading, not the submission instant itself).
        Instant sending = Clock::now();
        if (!p.submit_times.empty()) {
            p.encode_latencies_ms.push_back(millis_between(p.submit_times.front(), sending));
            p.submit_times.pop_front();
        }
        p.video_bytes += packet.data.size();
        // The packet's own timestamp: the picture it encodes (the external encoder answers a
        // picture late, and its packets carry the timestamps of their own pictures).
        std::uint64_t packet_pts = packet.pts >= 0 ? static_cast<std::uint64_t>(packet.pts) : pts;
        switch (session.send_video_packet(packet_pts, packet.key, packet.data)) {
            case SendOutcome::Closed:
                if (!p.lost_reason) {
                    p.lost_reason = kConnectionLost;
                }
                break;
            case SendOutcome::Dropped: {
                p.video_packets_dropped += 1;
                p.bitrate_controller.record_drop(Clock::now());
                break;
            }
            case SendOutcome::Sent:
                p.video_packets_sent += 1;
                break;
        }
    }

    if (!p.congestion_simulated && std::getenv("TOVIMAR_SIMULATE_CONGESTION") != nullptr &&
        now - cast.streaming_start > kCongestionDelay) {
        p.congestion_simulated = true;
        for (int i = 0; i < kSimulatedDrops; ++i) {
            p.bitrate_controller.record_drop(Clock::now());
        }
    }

    BitrateController::Step step = bitrate_controller_step(p.bitrate_controller, now);
    if (step.changed) {
        p.encoder.reset();  // a new encoder opens with the new bitrate at the next picture
        p.force_keyframe = true;
        p.bitrate_changed = step.bitrate;
        p.bitrate_changes += 1;
    }
}

namespace {

bool take_captured_frame(CastShared& cast, const FrameView& frame);

}  // namespace

FrameSink make_cast_frame_sink(std::shared_ptr<CastShared> cast) {
    // The sink runs on the capture's own thread: nothing may escape it. Whatever does ends the cast
    // as a failure of the engine (and is recorded for the crash report), never the process.
    return [cast = std::move(cast)](const FrameView& frame) -> bool {
        bool go_on = false;
        std::string failure;
        bool finished = run_guarded("tovimar-capture", [&] {
            try {
                go_on = take_captured_frame(*cast, frame);
            } catch (const std::exception& error) {
                failure = error.what();
                throw;
            }
        });
        if (!finished) {
            std::lock_guard lock(cast->pipeline.mutex);
            record_error(
                cast->pipeline.state,
                make_cast_error("other", failure.empty() ? "the capture stopped" : failure));
            return false;
        }
        return go_on;
    };
}

namespace {

bool take_captured_frame(CastShared& cast, const FrameView& frame) {
    if (cast.should_end()) {
        return false;
    }
    std::lock_guard pipeline_lock(cast.pipeline.mutex);
    PipelineState& p = cast.pipeline.state;
    if (p.error || p.end_reason) {
        return false;
    }
    p.frames_arrived += 1;
    Instant now = Clock::now();
    if (!should_take_frame(p.has_picture, p.last_was_repeat, now - p.last_taken,
                           p.frame_interval)) {
        return true;
    }
    if (frame.width <= 1 || frame.height <= 1 || frame.data == nullptr) {
        return true;  // nothing to show; the picture is ignored
    }
    auto scaled = scale_to_nv12(std::span<const std::uint8_t>(frame.data, frame.len),
                                frame.row_pitch, frame.width, frame.height, cast.params.width,
                                cast.params.height, p.last_picture);
    if (!scaled) {
        return true;  // a malformed picture is ignored; the last good one stays
    }
    p.gap_average = next_gap_average(p.gap_average, now - p.last_taken);
    p.last_taken = now;
    p.repeat_count = 0;
    if (p.still) {
        p.still = false;
        cast.send(cast_event::Still{false});
    }
    p.has_picture = true;
    p.frames_taken += 1;

    std::lock_guard session_lock(cast.session_slot.mutex);
    if (cast.session_slot.session) {
        encode_and_send_frame(cast, p, *cast.session_slot.session, Clock::now(), false);
        announce_bitrate_change(cast, p);
    }
    return true;
}

}  // namespace

bool take_session_events(CastShared& cast, PipelineState& p, Session& session) {
    bool ended = false;
    while (std::optional<SessionEvent> event = session.next_event()) {
        if (std::holds_alternative<SessionEvent::KeyframeRequest>(event->value)) {
            p.force_keyframe = true;
        } else if (const auto* stats = std::get_if<SessionEvent::Stats>(&event->value)) {
            p.receiver_stats = *stats;
            cast.send(cast_event::Receiver{stats->decode_ms, stats->dropped, stats->fps});
        } else if (const auto* closed = std::get_if<SessionEvent::Closed>(&event->value)) {
            ended = true;
            if (is_receiver_end_reason(closed->reason)) {
                p.end_reason = closed->reason;
            } else if (!p.lost_reason) {
                p.lost_reason = closed->reason;
            }
        }
    }
    return ended;
}

void frame_pacing_loop(std::shared_ptr<CastShared> cast) {
    using std::chrono::milliseconds;
    const std::chrono::nanoseconds still_period = cast->timings.still_repeat_period;
    auto period_of = [&](const PipelineState& p) {
        return repeat_period(p.repeat_count, p.gap_average, p.frame_interval, still_period);
    };
    while (true) {
        std::chrono::nanoseconds wait;
        {
            std::lock_guard lock(cast->pipeline.mutex);
            const PipelineState& p = cast->pipeline.state;
            if (!p.has_picture) {
                wait = p.frame_interval / 4;
            } else {
                wait = period_of(p) - (Clock::now() - p.last_send);
            }
        }
        std::this_thread::sleep_for(std::clamp<std::chrono::nanoseconds>(
            wait, milliseconds(1), cast->timings.pacing_max_sleep));

        std::lock_guard pipeline_lock(cast->pipeline.mutex);
        PipelineState& p = cast->pipeline.state;
        if (cast->should_end() || p.error || p.end_reason) {
            return;
        }
        std::lock_guard session_lock(cast->session_slot.mutex);
        if (!cast->session_slot.session) {
            continue;
        }
        Session& session = *cast->session_slot.session;
        take_session_events(*cast, p, session);
        Instant now = Clock::now();
        if (p.has_picture && now - p.last_send >= period_of(p)) {
            encode_and_send_frame(*cast, p, session, Clock::now(), true);
            if (p.repeat_count < UINT32_MAX) {
                p.repeat_count += 1;
            }
            if (p.repeat_count > kStillAfterRepeats && !p.still &&
                p.frame_interval < still_period) {
                p.still = true;
                cast->send(cast_event::Still{true});
            }
            announce_bitrate_change(*cast, p);
        }
    }
}

}  // namespace tovimar
