/*
 * Picks the PulseAudio backend as the platform's sound capture and runs single captures through
 * it.
 */
#include "core/capture/sound_capture.hpp"

#include "core/capture/pulse/pulse_sound_capture.hpp"

namespace tovimar {

// The one place that picks the platform's sound backend.
std::unique_ptr<SoundCapture> make_platform_sound_capture(const SoundCaptureTimings& timings) {
    return std::make_unique<pulse::PulseSoundCapture>(pulse::PulseSoundOptions{.timings = timings});
}

Result<void, CaptureError> capture_audio(SoundTarget target, const SoundStopCheck& should_stop,
                                         const SoundSampleSink& on_samples) {
    // Builds a new backend for each call, with the default timings: 5 ms poll, 5 s set-up limit.
    return make_platform_sound_capture()->capture_audio(target, should_stop, on_samples);
}

}  // namespace tovimar
