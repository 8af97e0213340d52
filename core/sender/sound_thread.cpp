#include <thread>

#include "core/sender/engine_threads.hpp"
#include "core/sender/sound_packetizer.hpp"

namespace tovimar {

namespace {

std::optional<std::uint32_t> current_target(CastShared& cast) {
    std::lock_guard lock(cast.audio_target.mutex);
    return cast.audio_target.pid;
}

}  // namespace

void audio_capture_loop(std::shared_ptr<CastShared> cast, AacEncoder encoder,
                        std::shared_ptr<SoundCapture> sound) {
    auto now_us = [&cast] { return micros_since(cast->streaming_start, Clock::now()); };

    SoundPacketizer packetizer(
        encoder.frame_size(), now_us(), [&](std::span<const float> chunk, std::uint64_t pts) {
            auto packet = encoder.encode(chunk);
            if (!packet || !packet->has_value()) {
                return false;  // an encoding error or the encoder's start-up delay: no packet
            }
            std::lock_guard lock(cast->session_slot.mutex);
            if (cast->session_slot.session) {
                cast->session_slot.session->send_audio_packet(pts, **packet);
            }
            return true;
        });

    auto on_samples = [&](std::span<const float> samples) {
        packetizer.add_samples(samples, now_us());
        cast->audio_packet_count.store(packetizer.packets());
    };

    while (!cast->stopping()) {
        if (cast->time_is_up(Clock::now())) {
            return;
        }
        std::optional<std::uint32_t> target = current_target(*cast);
        auto should_stop = [&] { return cast->should_end() || current_target(*cast) != target; };
        // A failed capture is not reported: it is tried again below.
        (void)sound->capture_audio(target, should_stop, on_samples);

        if (cast->should_end()) {
            return;
        }
        if (current_target(*cast) == target) {
            // The capture ended by itself or failed: try the same target again after a while.
            const auto step = cast->timings.sound_retry_step;
            for (auto waited = std::chrono::milliseconds(0);
                 waited < cast->timings.sound_retry_wait; waited += step) {
                if (cast->should_end()) {
                    return;
                }
                std::this_thread::sleep_for(step);
            }
            continue;
        }
        // Another process's sound from now on: fade the old one out, the new one in.
        packetizer.fade_out_and_flush();
        cast->audio_packet_count.store(packetizer.packets());
    }
}

}  // namespace tovimar
