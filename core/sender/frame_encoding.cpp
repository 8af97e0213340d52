// encode_and_send_frame: one picture from the last-picture buffer to the link, as a sequence of
// small steps, each with one job:
//
//   open the encoder (when none is open) -> decide the key frame -> encode -> send the packets
//   (latency and send outcomes) -> simulated congestion (a test switch) -> bitrate step
#include <algorithm>

#include "core/sender/pipeline.hpp"

namespace tovimar {

namespace {

// The AMF encoder gets a forced key frame at least this often.
constexpr std::chrono::seconds kAmfKeyInterval{2};

// With TOVIMAR_SIMULATE_CONGESTION, the first picture this long after the start records drops...
constexpr std::chrono::seconds kCongestionDelay{5};
// ...this many of them, enough for the bitrate controller to lower the bitrate.
constexpr int kSimulatedDrops = 8;

double millis_between(Instant from, Instant to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Opens the video encoder when none is open, with the controller's current bitrate. False when
// none could be opened (the failure is recorded, unless the cast is ending anyway).
bool ensure_encoder(CastShared& cast, PipelineState& p, Instant now) {
    if (p.encoder) {
        return true;
    }
    const EncoderConfig config{cast.params.width, cast.params.height,
                               cast.params.fps,   p.bitrate_controller.current(),
                               cast.params.gop,   p.hevc,
                               cast.params.cores};
    auto opened = make_video_encoder(config, cast.params.choice, cast.encoder_opening());
    if (!opened) {
        if (!cast.stopping()) {  // an opening given up for the stop is not the encoder's failure
            record_error(p, make_cast_error("encoder", opened.error().display()));
        }
        return false;
    }
    p.encoder.emplace(std::move(opened).value());
    p.encoder_name = std::string(p.encoder->name());
    p.last_forced_key = now;
    return true;
}

// Whether this picture must be a key frame: the link waits for one, the receiver or the pipeline
// asked for one, or the AMF encoder's interval has passed.
bool decide_key_frame(PipelineState& p, bool link_waits_for_key, Instant now) {
    const bool forced = link_waits_for_key || p.force_keyframe ||
                        (p.encoder_name == "amf" && p.last_forced_key &&
                         now - *p.last_forced_key >= kAmfKeyInterval);
    if (forced) {
        p.last_forced_key = now;
    }
    return forced;
}

// Encodes the last picture and records its submission; the packets, or nothing when encoding
// failed (recorded, unless the cast is ending: then the encoder is only dropped).
std::optional<std::vector<EncodedPacket>> encode_picture(CastShared& cast, PipelineState& p,
                                                         std::uint64_t pts, bool key, Instant now,
                                                         bool repeat) {
    auto packets = p.encoder->encode(p.last_picture, static_cast<std::int64_t>(pts), key);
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
        } else {
            record_error(p, make_cast_error("encoder", packets.error().display()));
        }
        return std::nullopt;
    }
    return std::move(packets).value();
}

// The latency of the packet about to be sent: from the submission of the oldest unanswered
// picture to now (a fresh clock reading, not the submission instant itself).
void record_latency(PipelineState& p) {
    if (!p.submit_times.empty()) {
        p.encode_latencies_ms.push_back(millis_between(p.submit_times.front(), Clock::now()));
        p.submit_times.pop_front();
    }
}

// What the link's answer means for the cast: counted, a drop for the bitrate controller, or the
// link lost.
void act_on_send_outcome(PipelineState& p, SendOutcome outcome) {
    switch (outcome) {
        case SendOutcome::Closed:
            if (!p.lost_reason) {
                p.lost_reason = kConnectionLost;
            }
            break;
        case SendOutcome::Dropped:
            p.video_packets_dropped += 1;
            p.bitrate_controller.record_drop(Clock::now());
            break;
        case SendOutcome::Sent:
            p.video_packets_sent += 1;
            break;
    }
}

void send_packets(PipelineState& p, Session& session, StageTiming& timing,
                  const std::vector<EncodedPacket>& packets, std::uint64_t pts) {
    for (const EncodedPacket& packet : packets) {
        record_latency(p);
        p.video_bytes += packet.data.size();
        // The packet's own timestamp: the picture it encodes (the external encoder answers a
        // picture late, and its packets carry the timestamps of their own pictures).
        const std::uint64_t packet_pts =
            packet.pts >= 0 ? static_cast<std::uint64_t>(packet.pts) : pts;
        timing.packet_out(packet_pts, Clock::now());
        act_on_send_outcome(p, session.send_video_packet(packet_pts, packet.key, packet.data));
    }
}

// The congestion test switch: once per cast, the first picture more than 5 s after the start
// records eight drops, as a link that cannot keep up would.
void simulate_congestion_once(const CastShared& cast, PipelineState& p, Instant now) {
    if (!cast.switches.simulate_congestion || p.congestion_simulated ||
        now - cast.streaming_start <= kCongestionDelay) {
        return;
    }
    p.congestion_simulated = true;
    for (int i = 0; i < kSimulatedDrops; ++i) {
        p.bitrate_controller.record_drop(Clock::now());
    }
}

// One decision of the bitrate controller; a change reopens the encoder at the next picture with
// a key frame, and is announced by the caller.
void step_bitrate(PipelineState& p, Instant now) {
    const BitrateController::Step step = bitrate_controller_step(p.bitrate_controller, now);
    if (step.changed) {
        p.encoder.reset();
        p.force_keyframe = true;
        p.bitrate_changed = step.bitrate;
        p.bitrate_changes += 1;
    }
}

}  // namespace

void encode_and_send_frame(CastShared& cast, PipelineState& p, Session& session, Instant now,
                           bool repeat) {
    if (p.lost_reason) {
        return;  // nothing is encoded while the link is lost
    }
    if (!ensure_encoder(cast, p, now)) {
        return;
    }
    const std::uint64_t pts = micros_since(cast.streaming_start, now);
    const bool key = decide_key_frame(p, session.waiting_for_keyframe(), now);
    std::optional<std::vector<EncodedPacket>> packets =
        encode_picture(cast, p, pts, key, now, repeat);
    if (!packets) {
        return;
    }
    send_packets(p, session, *cast.stage_timing, *packets, pts);
    simulate_congestion_once(cast, p, now);
    step_bitrate(p, now);
}

}  // namespace tovimar
